#pragma once
// Commands that come through the broker on <prefix>/<unit>/command: the named
// commands of the control socket, as text ("off", "supply-temp 22.5") or as
// JSON ({"command": "off", "id": ANY}). Each becomes a command request of the
// control socket for that unit, answered on a thread of its own; the control
// socket's reply goes to <prefix>/<unit>/command/result, every result with
// the command, the unit, "ok" and "success". A command the broker kept
// (retained) is not carried out: it would run again at every start; nor is
// one whose "time" is more than kLongestCommandAge away from the
// controller's clock, such as one the broker queued during an outage.

#include <json/value.h>
#include <chrono>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace controller::mqtt {

inline constexpr std::chrono::seconds kLongestCommandAge{30};

class BrokerCommands {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // One control request line in, its reply line out; may wait for the unit.
  using Answer = std::function<std::string(std::string_view request)>;
  using Reply = std::function<void(unsigned device_id, const std::string& payload)>;

  BrokerCommands(Answer answer, Reply reply, WallClock now = std::chrono::system_clock::now);
  ~BrokerCommands();
  BrokerCommands(const BrokerCommands&) = delete;
  BrokerCommands& operator=(const BrokerCommands&) = delete;

  // Never waits for the command. An empty payload (one that clears a
  // retained command) is no command at all.
  void Take(unsigned device_id, const std::string& payload, bool retained);

 private:
  void Run();
  void RefuseRetained(unsigned device_id, const std::string& payload);

  Answer answer_;
  Reply reply_;
  WallClock now_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<unsigned, std::string>> waiting_;
  std::map<unsigned, std::string> refused_;  // the retained command last refused, per unit
  bool stopping_ = false;
  std::thread thread_;
};

// What a payload from the broker asks for: the command request for the
// control socket, or, for a payload that is not one, the error.
struct BrokerRequest {
  std::string request;  // a control request line; empty for a malformed payload
  std::string command;  // as the payload gives it
  std::string error;
  Json::Value id;  // the payload's, for the result
};
BrokerRequest broker_request(unsigned device_id, const std::string& payload,
                             std::chrono::system_clock::time_point now);

// An ISO 8601 time with its offset (2026-03-01T14:05:09.042+01:00, or Z);
// nothing for any other text.
std::optional<std::chrono::system_clock::time_point> iso_time_point(const std::string& text);

// The result of a command for the broker: the control socket's reply, with
// the command, the unit and "success" where the reply has none (an error).
std::string command_result(const std::string& reply, unsigned device_id,
                           const std::string& command);
std::string error_result(const std::string& error, unsigned device_id, const std::string& command,
                         const Json::Value& id);

// The unit of a command topic <prefix>/<unit>/command; nothing for any other.
std::optional<unsigned> commanded_unit(const std::string& prefix, const std::string& topic);

}  // namespace controller::mqtt
