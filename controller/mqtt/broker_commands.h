#pragma once
// Commands that come through the broker on <prefix>/<unit>/command: the named
// commands of the control socket, as text ("off", "supply-temp 22.5") or as
// JSON ({"command": "off", "id": ANY}). Each goes to the unit's command
// queue on a thread of its own, and its outcome comes back as a JSON text for
// <prefix>/<unit>/command/result, with the "id" it came with.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "controller/poller/command_queue.h"

namespace controller::mqtt {

class BrokerCommands {
 public:
  using Reply = std::function<void(unsigned device_id, const std::string& payload)>;

  BrokerCommands(CommandRouter& router, Reply reply);
  ~BrokerCommands();
  BrokerCommands(const BrokerCommands&) = delete;
  BrokerCommands& operator=(const BrokerCommands&) = delete;

  // Never waits for the command.
  void Take(unsigned device_id, const std::string& payload);

 private:
  void Run();
  std::string Perform(unsigned device_id, const std::string& payload);

  CommandRouter& router_;
  Reply reply_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<unsigned, std::string>> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

// The unit of a command topic <prefix>/<unit>/command; nothing for any other.
std::optional<unsigned> commanded_unit(const std::string& prefix, const std::string& topic);

}  // namespace controller::mqtt
