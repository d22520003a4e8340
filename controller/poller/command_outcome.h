#pragma once
// How a command went, in one line: what a client prints, the history keeps
// and the trace records. VALUE, WANTED and T stand for the words filled in.

#include <string>
#include <string_view>

#include "controller/poller/command_queue.h"

namespace controller {

inline constexpr std::string_view kAcknowledged = "acknowledged";
inline constexpr std::string_view kAnsweredOtherwise = "the unit answered VALUE, not WANTED";
inline constexpr std::string_view kRefusedByTheDevice = "refused by the device";
inline constexpr std::string_view kNoAcknowledgement = "no acknowledgement within T s";
inline constexpr std::string_view kUnitOffline = "not sent: the unit is offline";

// Judges the result of a command performed on a unit whose requests wait
// timeout_seconds for their reply: sets result.outcome and
// result.acknowledged. A write is judged by the command result the device
// reports afterwards (ctrl_result_: 0 or 1 matched, 3 did not), otherwise by
// the word the unit answered. A command that writes nothing succeeds
// when the device returned 0, unless it had to write.
void judge_command(const Command& command, double timeout_seconds, CommandResult& result);

}  // namespace controller
