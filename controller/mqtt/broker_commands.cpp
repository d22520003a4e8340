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

// A JSON payload lends its "command" and "id"; anything else is the command
// text itself. The unit is the topic's, whatever the payload says.
Json::Value request_of(const std::string& payload) {
  Json::Value request(Json::objectValue);
  request["request"] = "command";
  request["command"] = payload;
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || payload[first] != '{') return request;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 10;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value object;
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &object, nullptr) ||
      !object.isObject())
    return request;
  request["command"] = object["command"];
  if (object.isMember("id")) request["id"] = object["id"];
  return request;
}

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
    log::info("mqtt: unit " + std::to_string(next.first) + ": a command from the broker");
    reply_(next.first, answer_(control_request(next.first, next.second)));
  }
}

std::string control_request(unsigned device_id, const std::string& payload) {
  Json::Value request = request_of(payload);
  request["unit"] = device_id;
  return json_line(request);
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
