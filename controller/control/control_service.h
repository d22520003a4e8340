#pragma once
// The control socket's answers: commands go to their unit's line and wait
// for their outcome; status, alarms, values and snapshot are read from the
// status board.

#include <json/value.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "controller/control/control_protocol.h"
#include "controller/outputs/status_board.h"
#include "controller/poller/command_queue.h"

namespace controller {

class ControlService {
 public:
  // The units are those on the board, which must keep snapshots.
  ControlService(CommandRouter& commands, const StatusBoard& board);

  // One request line answered by one reply line (neither with its line
  // feed). A command waits for its outcome until Stop.
  std::string Reply(std::string_view line);
  // Ends the waits of every command under way; later ones are refused.
  void Stop() { stopping_ = true; }

 private:
  Json::Value Command(const ControlRequest& request);
  Json::Value Status(const ControlRequest& request) const;
  Json::Value Alarms(const ControlRequest& request) const;
  Json::Value Snapshot(unsigned device_id) const;
  Json::Value Values(unsigned device_id) const;
  // The unit a request is for; throws std::invalid_argument.
  unsigned UnitOf(const ControlRequest& request) const;
  std::vector<UnitStatus> UnitsOf(const ControlRequest& request) const;

  CommandRouter& commands_;
  const StatusBoard& board_;
  std::atomic<bool> stopping_{false};
};

}  // namespace controller
