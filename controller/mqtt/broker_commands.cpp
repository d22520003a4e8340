#include "controller/mqtt/broker_commands.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "controller/control/named_command.h"
#include "controller/json_line.h"
#include "controller/log.h"
#include "controller/number_text.h"

namespace controller::mqtt {

namespace {

// Commands waiting for their units; a flood beyond this is refused.
constexpr std::size_t kMostWaiting = 32;

struct Request {
  std::string text;
  Json::Value id;
  std::string refused;  // why the payload is no command
};

Request request_of(const std::string& payload) {
  Request request;
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || payload[first] != '{') {
    request.text = payload;
    return request;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 10;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value object;
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &object, nullptr) ||
      !object.isObject() || !object["command"].isString()) {
    request.refused = "refused: a JSON command is an object with a \"command\" text";
    return request;
  }
  request.text = object["command"].asString();
  request.id = object["id"];
  return request;
}

std::string result_payload(const Request& request, unsigned device_id, const std::string& outcome,
                           bool acknowledged) {
  Json::Value object(Json::objectValue);
  object["unit"] = device_id;
  object["command"] = request.text;
  if (!request.id.isNull()) object["id"] = request.id;
  object["outcome"] = outcome;
  object["acknowledged"] = acknowledged;
  return json_line(object);
}

}  // namespace

BrokerCommands::BrokerCommands(CommandRouter& router, Reply reply)
    : router_(router), reply_(std::move(reply)), thread_([this] { Run(); }) {}

BrokerCommands::~BrokerCommands() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BrokerCommands::Take(unsigned device_id, const std::string& payload) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMostWaiting) {
      log::warning("mqtt: a command for unit " + std::to_string(device_id) +
                   " refused: too many commands waiting");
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
    reply_(next.first, Perform(next.first, next.second));
  }
}

std::string BrokerCommands::Perform(unsigned device_id, const std::string& payload) {
  const Request request = request_of(payload);
  if (!request.refused.empty()) return result_payload(request, device_id, request.refused, false);
  const ParsedCommand parsed = parse_named_command(request.text);
  if (!parsed.command) return result_payload(request, device_id, "refused: " + parsed.error, false);
  log::info("mqtt: unit " + std::to_string(device_id) + ": command \"" + request.text +
            "\" from the broker");
  Command command;
  command.device_id = device_id;
  command.code = parsed.command->code;
  command.payload = parsed.command->payload;
  command.text = "mqtt " + request.text;
  const CommandResult result = router_.Submit(std::move(command)).get();
  return result_payload(request, device_id, result.outcome, result.acknowledged);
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
