#pragma once
// The outcome lines of a command, as a client prints them. VALUE, WANTED and
// T are filled in by fill_outcome.

#include <string>
#include <string_view>

namespace controller {

inline constexpr std::string_view kAcknowledged = "acknowledged";
inline constexpr std::string_view kAnsweredOtherwise = "the unit answered VALUE, not WANTED";
inline constexpr std::string_view kRefusedByTheDevice = "refused by the device";
inline constexpr std::string_view kNoAcknowledgement = "no acknowledgement within T s";
inline constexpr std::string_view kUnitOffline = "not sent: the unit is offline";

// text with each of VALUE, WANTED and T replaced by the given words.
std::string fill_outcome(std::string_view text, const std::string& value, const std::string& wanted,
                         const std::string& seconds);

}  // namespace controller
