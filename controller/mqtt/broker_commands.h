#pragma once
// Commands that come through the broker on <prefix>/<unit>/command: the named
// commands of the control socket, as text ("off", "supply-temp 22.5") or as
// JSON ({"command": "off", "id": ANY}). Each becomes a command request of the
// control socket for that unit, answered on a thread of its own; the control
// socket's reply goes to <prefix>/<unit>/command/result.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <optional>
#include <string_view>

namespace controller::mqtt {

class BrokerCommands {
 public:
  // One control request line in, its reply line out; may wait for the unit.
  using Answer = std::function<std::string(std::string_view request)>;
  using Reply = std::function<void(unsigned device_id, const std::string& payload)>;

  BrokerCommands(Answer answer, Reply reply);
  ~BrokerCommands();
  BrokerCommands(const BrokerCommands&) = delete;
  BrokerCommands& operator=(const BrokerCommands&) = delete;

  // Never waits for the command.
  void Take(unsigned device_id, const std::string& payload);

 private:
  void Run();
  Answer answer_;
  Reply reply_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<unsigned, std::string>> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

// The control request for a command payload from the broker.
std::string control_request(unsigned device_id, const std::string& payload);

// The unit of a command topic <prefix>/<unit>/command; nothing for any other.
std::optional<unsigned> commanded_unit(const std::string& prefix, const std::string& topic);

}  // namespace controller::mqtt
