#include "controller/control/control_service.h"

#include <algorithm>
#include <stdexcept>

#include "controller/control/main_values.h"
#include "controller/control/named_command.h"
#include "controller/control/perform_command.h"
#include "controller/outputs/alarm_json.h"
#include "controller/outputs/block_snapshot.h"

namespace controller {

namespace {

Json::Value status_of(const UnitStatus& unit) {
  Json::Value status;
  status["unit"] = unit.device_id;
  status["online"] = unit.online;
  status["since"] = time_json(unit.since);
  status["last_cycle"] = unit.last_cycle ? time_json(*unit.last_cycle) : Json::Value();
  status["cycle_seconds"] = unit.last_cycle_seconds;
  status["cycles"] = Json::Int64(unit.cycles_completed);
  status["failed_cycles"] = Json::Int64(unit.cycles_failed);
  status["retried"] = Json::Int64(unit.requests_retried);
  status["last_error"] = unit.last_error;
  status["history_not_written"] =
      unit.history_not_written.empty() ? Json::Value() : Json::Value(unit.history_not_written);
  status["alarms"] = active_alarms_json(unit);
  return status;
}

}  // namespace

ControlService::ControlService(CommandRouter& commands, const StatusBoard& board)
    : commands_(commands), board_(board) {}

std::string ControlService::Reply(std::string_view line) {
  const ParsedRequest parsed = parse_control_request(line);
  if (!parsed.request) return error_reply(parsed.error, parsed.id);
  const ControlRequest& request = *parsed.request;
  try {
    switch (request.kind) {
      case RequestKind::Command: return ok_reply(Command(request), parsed.id);
      case RequestKind::Status: return ok_reply(Status(request), parsed.id);
      case RequestKind::Alarms: return ok_reply(Alarms(request), parsed.id);
      case RequestKind::Values: return ok_reply(Values(UnitOf(request)), parsed.id);
      case RequestKind::Snapshot: return snapshot_reply(Snapshot(UnitOf(request)), parsed.id);
    }
  } catch (const std::invalid_argument& refusal) {
    return error_reply(refusal.what(), parsed.id);
  }
  return error_reply("unknown request", parsed.id);
}

unsigned ControlService::UnitOf(const ControlRequest& request) const {
  if (!request.unit) {
    const std::vector<unsigned> units = board_.DeviceIds();
    if (units.size() == 1) return units.front();
    throw std::invalid_argument(
        "the controller has several units: name one (\"unit\", or --unit N with kivrel-host ctl)");
  }
  if (!board_.Unit(*request.unit))
    throw std::invalid_argument("no unit with device id " + std::to_string(*request.unit));
  return *request.unit;
}

std::vector<UnitStatus> ControlService::UnitsOf(const ControlRequest& request) const {
  if (!request.unit) return board_.Units();
  const auto unit = board_.Unit(UnitOf(request));
  if (!unit) throw std::invalid_argument("no unit with device id " + std::to_string(*request.unit));
  return {*unit};
}

Json::Value ControlService::Command(const ControlRequest& request) {
  // Parsed before the unit is looked up, so a malformed command is the error reported when both
  // are wrong.
  ParsedCommand parsed = parse_named_command(request.command);
  if (!parsed.command) throw std::invalid_argument(parsed.error);
  const unsigned device_id = UnitOf(request);
  if (stopping_) throw std::invalid_argument("the controller is stopping");
  // Copied now, because the command is moved away in the call below.
  const std::string text = parsed.command->text;
  const auto result =
      perform_named_command(commands_, device_id, std::move(*parsed.command), stopping_);
  // stopping_ goes into the call as well; no result is answered like a stop seen before it.
  if (!result) throw std::invalid_argument("the controller is stopping");
  Json::Value reply;
  reply["unit"] = device_id;
  reply["command"] = text;
  reply["outcome"] = result->outcome;
  // A result that was not acknowledged still gives an ok reply, with success false; "ok": false is
  // kept for refusals.
  reply["success"] = result->acknowledged;
  return reply;
}

Json::Value ControlService::Status(const ControlRequest& request) const {
  Json::Value reply;
  // Made an array at once, so a board without units gives [] and not a missing or null member.
  reply["units"] = Json::Value(Json::arrayValue);
  for (const auto& unit : UnitsOf(request)) reply["units"].append(status_of(unit));
  return reply;
}

Json::Value ControlService::Alarms(const ControlRequest& request) const {
  Json::Value reply;
  reply["units"] = Json::Value(Json::arrayValue);
  for (const auto& unit : UnitsOf(request)) {
    Json::Value item;
    item["unit"] = unit.device_id;
    item["alarms"] = active_alarms_json(unit);
    reply["units"].append(item);
  }
  return reply;
}

Json::Value ControlService::Snapshot(unsigned device_id) const {
  const auto unit = board_.Unit(device_id);
  if (!unit) throw std::invalid_argument("no unit with device id " + std::to_string(device_id));
  Json::Value snapshot = snapshot_of_block(unit->block);
  if (!snapshot.isObject())
    throw std::invalid_argument("unit " + std::to_string(device_id) + " has no snapshot yet");
  Json::Value reply;
  reply["unit"] = device_id;
  reply["snapshot"] = std::move(snapshot);
  return reply;
}

Json::Value ControlService::Values(unsigned device_id) const {
  Json::Value reply = Snapshot(device_id);
  const Json::Value& snapshot = reply["snapshot"];
  reply["time"] = time_json(snapshot_time(snapshot));
  reply["values"] = values_json(main_values(snapshot));
  // snapshot refers into reply, so the member goes only after the time and the values have been
  // taken from it.
  reply.removeMember("snapshot");
  return reply;
}

}  // namespace controller
