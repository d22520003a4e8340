#include "controller/control/control_protocol.h"

#include <cstdint>
#include <iterator>

#include "controller/input_text.h"
#include "controller/json_line.h"

namespace controller {

namespace {

struct KindName {
  RequestKind kind;
  const char* name;
};

// Read in both directions, so a new kind needs its entry here: without one, name_of gives an empty
// name and kind_named does not know it.
constexpr KindName kKinds[] = {
    // clang-format off
    {RequestKind::Command, "command"}, {RequestKind::Status, "status"},
    {RequestKind::Values, "values"},   {RequestKind::Alarms, "alarms"},
    {RequestKind::Snapshot, "snapshot"},
    // clang-format on
};

constexpr const char* kMembers[] = {"request", "command", "unit", "id"};

const char* name_of(RequestKind kind) {
  for (const auto& known : kKinds)
    if (known.kind == kind) return known.name;
  return "";
}

std::optional<RequestKind> kind_named(const std::string& name) {
  for (const auto& known : kKinds)
    if (name == known.name) return known.kind;
  return std::nullopt;
}

bool is_member(const std::string& name) {
  for (const char* member : kMembers)
    if (name == member) return true;
  return false;
}

ParsedRequest refused(std::string why, Json::Value id) {
  return {std::nullopt, std::move(why), std::move(id)};
}

}  // namespace

ParsedRequest parse_control_request(std::string_view line) {
  if (line.size() > kMaxRequestBytes)
    return refused("request longer than " + std::to_string(kMaxRequestBytes) + " bytes", {});
  Json::Value document;
  std::string reason;
  if (!parse_json(std::string(line), document, reason))
    return refused("request is not JSON: " + reason, {});
  if (!document.isObject()) return refused("request is not a JSON object", {});
  // Copied before the remaining checks, so that refusals from here on can repeat the id; the
  // earlier ones have none to give.
  const Json::Value id = document.get("id", Json::Value());
  for (const auto& name : document.getMemberNames())
    if (!is_member(name)) return refused("unknown member \"" + name + "\"", id);
  const Json::Value& kind_text = document["request"];
  if (!kind_text.isString()) return refused("no \"request\" (a text) given", id);
  const auto kind = kind_named(kind_text.asString());
  if (!kind) return refused("unknown request \"" + kind_text.asString() + "\"", id);

  ControlRequest request;
  request.kind = *kind;
  if (document.isMember("unit")) {
    const Json::Value& unit = document["unit"];
    // A null unit is refused like -1, 1.5 or 4294967296; only leaving the member out means that no
    // unit is named.
    if (!unit.isIntegral() || !unit.isUInt())
      return refused("\"unit\" is not a device id (an integer from 0 to 4294967295)", id);
    request.unit = unit.asUInt();
  }
  // A missing member reads as null here, so a status request with "command": null passes just like
  // one without it.
  const Json::Value& command = document["command"];
  if (request.kind == RequestKind::Command) {
    if (!command.isString()) return refused("no \"command\" (a text) given", id);
    request.command = command.asString();
  } else if (!command.isNull()) {
    return refused("\"command\" belongs to a command request only", id);
  }
  return {std::move(request), "", id};
}

std::string request_line(const ControlRequest& request) {
  Json::Value document;
  document["request"] = name_of(request.kind);
  if (request.kind == RequestKind::Command) document["command"] = request.command;
  if (request.unit) document["unit"] = *request.unit;
  return json_line(document);
}

std::string error_reply(const std::string& error, const Json::Value& id) {
  Json::Value reply;
  reply["ok"] = false;
  reply["error"] = error;
  // An id of null counts as no id and is not repeated.
  if (!id.isNull()) reply["id"] = id;
  return json_line(reply);
}

namespace {

Json::Value ok_document(Json::Value reply, const Json::Value& id) {
  // Set after the caller's members, so it replaces an "ok" that is already among them.
  reply["ok"] = true;
  if (!id.isNull()) reply["id"] = id;
  return reply;
}

}  // namespace

std::string ok_reply(Json::Value reply, const Json::Value& id) {
  return json_line(ok_document(std::move(reply), id));
}

std::string snapshot_reply(Json::Value reply, const Json::Value& id) {
  return library_json_line(ok_document(std::move(reply), id));
}

}  // namespace controller
