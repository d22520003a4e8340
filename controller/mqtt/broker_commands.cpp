#include "controller/mqtt/broker_commands.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "controller/json_line.h"
#include "controller/log.h"
#include "controller/number_text.h"

namespace controller::mqtt {

namespace {

// Commands waiting for their units; a flood beyond this is refused.
constexpr std::size_t kMostWaiting = 32;

bool parse_json(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 10;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
}

std::string unit_text(unsigned device_id) { return "mqtt: unit " + std::to_string(device_id); }

}  // namespace

BrokerCommands::BrokerCommands(Answer answer, Reply reply)
    : answer_(std::move(answer)), reply_(std::move(reply)), thread_([this] { Run(); }) {}

BrokerCommands::~BrokerCommands() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Refused once: the same retained command comes again after every
// reconnection, and a new subscriber's copy is not a new command.
void BrokerCommands::RefuseRetained(unsigned device_id, const std::string& payload) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string& refused = refused_[device_id];
    if (refused == payload) return;
    refused = payload;
  }
  const BrokerRequest request = broker_request(device_id, payload);
  log::warning(unit_text(device_id) + ": a retained command from the broker, not carried out: " +
               request.command);
  reply_(device_id,
         error_result("a retained command is not carried out: publish commands without the retain flag",
                      device_id, request.command));
}

void BrokerCommands::Take(unsigned device_id, const std::string& payload, bool retained) {
  if (payload.empty()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    refused_.erase(device_id);
    return;
  }
  if (retained) {
    RefuseRetained(device_id, payload);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMostWaiting) {
      log::warning(unit_text(device_id) + ": a command refused: too many commands waiting");
      return;
    }
    waiting_.emplace_back(device_id, payload);
  }
  wake_.notify_all();
}

void BrokerCommands::Run() {
  for (;;) {
    std::pair<unsigned, std::string> next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    const auto& [device_id, payload] = next;
    const BrokerRequest request = broker_request(device_id, payload);
    if (request.request.empty()) {
      log::warning(unit_text(device_id) + ": a command from the broker refused: " + request.error);
      reply_(device_id, error_result(request.error, device_id, request.command));
      continue;
    }
    log::info(unit_text(device_id) + ": a command from the broker");
    reply_(device_id, command_result(answer_(request.request), device_id, request.command));
  }
}

// A JSON payload lends its "command" and "id"; anything not starting with
// `{` is the command text itself. The unit is the topic's, whatever the
// payload says.
BrokerRequest broker_request(unsigned device_id, const std::string& payload) {
  Json::Value request(Json::objectValue);
  request["request"] = "command";
  request["command"] = payload;
  request["unit"] = device_id;
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || payload[first] != '{') return {json_line(request), payload, ""};
  Json::Value object;
  if (!parse_json(payload, object) || !object.isObject())
    return {"", payload, "malformed request: a payload starting with { is not a JSON object"};
  request["command"] = object["command"];
  if (object.isMember("id")) request["id"] = object["id"];
  return {json_line(request), object["command"].isString() ? object["command"].asString() : "", ""};
}

std::string command_result(const std::string& reply, unsigned device_id, const std::string& command) {
  Json::Value result;
  if (!parse_json(reply, result) || !result.isObject()) return reply;
  if (!result.isMember("command")) result["command"] = command;
  if (!result.isMember("unit")) result["unit"] = device_id;
  if (!result.isMember("success")) result["success"] = false;
  return json_line(result);
}

std::string error_result(const std::string& error, unsigned device_id, const std::string& command) {
  Json::Value result;
  result["command"] = command;
  result["error"] = error;
  result["ok"] = false;
  result["success"] = false;
  result["unit"] = device_id;
  return json_line(result);
}

std::optional<unsigned> commanded_unit(const std::string& prefix, const std::string& topic) {
  const std::string head = prefix + "/";
  const std::string tail = "/command";
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  const auto unit = integer_from(topic.substr(head.size(), topic.size() - head.size() - tail.size()),
                                 0, UINT32_MAX);
  if (!unit) return std::nullopt;
  return static_cast<unsigned>(*unit);
}

}  // namespace controller::mqtt
