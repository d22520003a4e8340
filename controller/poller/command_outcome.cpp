/*
 * Turns what happened to a command into one line of text and a success flag. judge_command goes
 * through the cases in order: a command not sent, one that issued no write, a write refused or
 * failed, and last a write that was answered. It reads the requests and the command result, so
 * both must be filled in before the call.
 */
#include "controller/poller/command_outcome.h"

#include <algorithm>
#include <sstream>

#include "host/runtime/tracing_services.h"

namespace controller {

namespace {

// Out bytes shown in the outcome of a command that writes nothing.
constexpr std::size_t kShownOutBytes = 32;
// The device's command results after an acknowledgement.
constexpr int kMatched = 0;
constexpr int kRegistersMatched = 1;
constexpr int kMismatched = 3;

// Replaces the first placeholder only; a line without one comes back unchanged.
std::string filled(std::string_view text, std::string_view placeholder, const std::string& word) {
  std::string line(text);
  const std::size_t at = line.find(placeholder);
  if (at != std::string::npos) line.replace(at, placeholder.size(), word);
  return line;
}

// A stream drops trailing zeros: 2.0 gives "2", where std::to_string would give "2.000000".
std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

bool is_write(const RequestReport& report) {
  return report.function == Function::WriteSingleRegister ||
         report.function == Function::WriteMultipleRegisters;
}

std::string done_text(const CommandResult& result) {
  std::string text = "done: result " + std::to_string(result.result);
  if (result.out.empty()) return text;
  const std::size_t shown = std::min(result.out.size(), kShownOutBytes);
  text += ", out " + host::hex(result.out.data(), shown);
  if (shown < result.out.size()) text += "... (" + std::to_string(result.out.size()) + " bytes)";
  return text;
}

void set(CommandResult& result, std::string outcome, bool acknowledged) {
  result.outcome = std::move(outcome);
  result.acknowledged = acknowledged;
}

}  // namespace

void judge_command(const Command& command, double timeout_seconds, CommandResult& result) {
  if (!result.sent) return set(result, result.not_sent, false);
  // The first write decides, even when the command issued several.
  const auto write = std::find_if(result.requests.begin(), result.requests.end(), is_write);
  if (write == result.requests.end()) {
    if (command.must_write) return set(result, std::string(kRefusedByTheDevice), false);
    return set(result, done_text(result), result.result == 0);
  }
  switch (write->outcome) {
    case Outcome::Refused: return set(result, std::string(kRefusedByTheDevice), false);
    case Outcome::Failed:
      return set(result, filled(kNoAcknowledgement, "T", seconds_text(timeout_seconds)), false);
    case Outcome::Answered: break;
  }
  const int reported = result.command_result.value_or(-1);
  // The device's own verdict comes first: 3 is a mismatch even if the unit answered the wanted
  // word. With no verdict (-1), wanted 5 and answered 5 is acknowledged, answered 4 is not.
  const bool matched = reported == kMatched || reported == kRegistersMatched ||
                       (reported != kMismatched && write->answered == write->wanted);
  if (matched) return set(result, std::string(kAcknowledged), true);
  const std::string answered = filled(kAnsweredOtherwise, "VALUE", std::to_string(write->answered));
  set(result, filled(answered, "WANTED", std::to_string(write->wanted)), false);
}

}  // namespace controller
