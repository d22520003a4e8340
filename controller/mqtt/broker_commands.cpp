#include "controller/mqtt/broker_commands.h"

#include <json/reader.h>
#include <json/value.h>

#include <cctype>
#include <cstdio>
#include <ctime>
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
  // Text after the first JSON value makes the parse fail, so {"command":"off"} x is refused as a
  // whole.
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
}

std::string unit_text(unsigned device_id) { return "mqtt: unit " + std::to_string(device_id); }

}  // namespace

// thread_ is declared last in the class, so the callbacks, the mutex and the queue are all built
// before Run starts using them. Keep it last when adding members.
BrokerCommands::BrokerCommands(Answer answer, Reply reply, WallClock now)
    : answer_(std::move(answer)),
      reply_(std::move(reply)),
      now_(std::move(now)),
      thread_([this] { Run(); }) {}

BrokerCommands::~BrokerCommands() {
  {
    // Setting the flag under the lock keeps it from slipping between Run's check of the condition
    // and its sleep, where the wake-up would be lost and join would hang.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a command already being answered; those still queued are dropped.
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
  const BrokerRequest request = broker_request(device_id, payload, now_());
  log::warning(unit_text(device_id) +
               ": a retained command from the broker, not carried out: " + request.command);
  reply_(device_id,
         error_result(
             "a retained command is not carried out: publish commands without the retain flag",
             device_id, request.command, request.id));
}

void BrokerCommands::Take(unsigned device_id, const std::string& payload, bool retained) {
  if (payload.empty()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Forgets the refusal, so the same text retained again later is warned about and answered
    // afresh.
    refused_.erase(device_id);
    return;
  }
  if (retained) {
    RefuseRetained(device_id, payload);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The command the thread has already taken out is not counted, so 32 can wait behind the one
    // in progress.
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
      // The condition is tested before sleeping and after every wake-up, which covers commands
      // queued while the thread was busy as well as spurious wake-ups.
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      // Moved out of the queue so that the lock can go before answer_, which may wait for the
      // unit; Take would otherwise block for that long.
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    const auto& [device_id, payload] = next;
    // The clock is read when the command's turn comes, so time spent in the queue counts towards
    // its age.
    const BrokerRequest request = broker_request(device_id, payload, now_());
    if (request.request.empty()) {
      log::warning(unit_text(device_id) + ": a command from the broker refused: " + request.error);
      reply_(device_id, error_result(request.error, device_id, request.command, request.id));
      continue;
    }
    log::info(unit_text(device_id) + ": a command from the broker");
    reply_(device_id, command_result(answer_(request.request), device_id, request.command));
  }
}

// A JSON payload lends its "command" and "id"; anything not starting with
// `{` is the command text itself. The unit is the topic's, whatever the
// payload says.
std::optional<std::chrono::system_clock::time_point> iso_time_point(const std::string& text) {
  std::tm fields{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &fields.tm_year, &fields.tm_mon,
                  &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec,
                  &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  std::size_t at = 19;
  long long milliseconds = 0;
  if (at < text.size() && text[at] == '.') {
    long long scale = 100;
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
         ++at, scale /= 10)
      milliseconds += (text[at] - '0') * scale;
  }
  long offset_seconds = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else {
    int hours = 0;
    int minutes = 0;
    char sign = 0;
    if (std::sscanf(text.c_str() + at, "%c%2d:%2d%n", &sign, &hours, &minutes, &consumed) != 3 ||
        consumed != 6 || (sign != '+' && sign != '-') || hours > 23 || minutes > 59)
      return std::nullopt;
    offset_seconds = (sign == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
    at += 6;
  }
  if (at != text.size() || fields.tm_mon < 1 || fields.tm_mon > 12 || fields.tm_mday < 1 ||
      fields.tm_mday > 31 || fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60)
    return std::nullopt;
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  const std::time_t utc = timegm(&fields) - offset_seconds;
  return std::chrono::system_clock::from_time_t(utc) + std::chrono::milliseconds(milliseconds);
}

namespace {

// Refused when its "time" is not one, or too far from now.
std::string time_problem(const Json::Value& time, std::chrono::system_clock::time_point now) {
  // A payload without a time is accepted whatever its age; only a time that is given gets checked.
  if (time.isNull()) return "";
  const auto sent = time.isString() ? iso_time_point(time.asString()) : std::nullopt;
  if (!sent) return "\"time\" is not an ISO 8601 time with its offset";
  // The cast drops the fraction towards zero, so a command 30.9 s old counts as 30 and still
  // passes, while 31 s is refused. The same holds for times ahead of the clock.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *sent).count();
  if (seconds > kLongestCommandAge.count())
    return "the command was sent " + std::to_string(seconds) + " s ago, more than " +
           std::to_string(kLongestCommandAge.count()) + " s: not carried out";
  if (-seconds > kLongestCommandAge.count())
    return "the command's \"time\" is " + std::to_string(-seconds) +
           " s ahead of the controller's clock: not carried out";
  return "";
}

}  // namespace

BrokerRequest broker_request(unsigned device_id, const std::string& payload,
                             std::chrono::system_clock::time_point now) {
  Json::Value request(Json::objectValue);
  request["request"] = "command";
  request["command"] = payload;
  request["unit"] = device_id;
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || payload[first] != '{')
    return {json_line(request), payload, "", {}};
  Json::Value object;
  if (!parse_json(payload, object) || !object.isObject())
    return {"", payload, "malformed request: a payload starting with { is not a JSON object", {}};
  const std::string command = object["command"].isString() ? object["command"].asString() : "";
  const std::string problem = time_problem(object["time"], now);
  if (!problem.empty()) return {"", command, problem, object["id"]};
  request["command"] = object["command"];
  if (object.isMember("id")) request["id"] = object["id"];
  return {json_line(request), command, "", {}};
}

std::string command_result(const std::string& reply, unsigned device_id,
                           const std::string& command) {
  Json::Value result;
  if (!parse_json(reply, result) || !result.isObject()) return reply;
  if (!result.isMember("command")) result["command"] = command;
  if (!result.isMember("unit")) result["unit"] = device_id;
  if (!result.isMember("success")) result["success"] = false;
  return json_line(result);
}

std::string error_result(const std::string& error, unsigned device_id, const std::string& command,
                         const Json::Value& id) {
  Json::Value result;
  if (!id.isNull()) result["id"] = id;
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
  const auto unit = integer_from(
      topic.substr(head.size(), topic.size() - head.size() - tail.size()), 0, UINT32_MAX);
  if (!unit) return std::nullopt;
  return static_cast<unsigned>(*unit);
}

}  // namespace controller::mqtt
