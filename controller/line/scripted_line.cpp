/*
 * Meets Modbus requests from two in-memory tables instead of a wire. Perform records each request,
 * asks the script how to meet it, and either lets Answer read or change the tables or has Fail
 * fill in the matching outcome, failure and text. Only an answered write changes the registers, so
 * a refused or ignored one leaves no trace but its record.
 */
#include "controller/line/scripted_line.h"

#include <algorithm>

namespace controller {

namespace {

// One entry for each 16-bit Modbus address, 0 to 65535.
constexpr std::size_t kAddresses = 65536;

}  // namespace

ScriptedLine::ScriptedLine(Script script)
    : script_(std::move(script)), bits_(kAddresses), registers_(kAddresses) {}

// Each call uses up one planned failure; only successful connects are counted.
bool ScriptedLine::Connect(double, std::string& why) {
  if (failing_connects_ > 0) {
    --failing_connects_;
    why = kNotListening;
    return false;
  }
  ++connects_;
  connected_ = true;
  return true;
}

void ScriptedLine::Perform(const Request& request, int slave, double, Reply& reply) {
  // Taken before the push, so the first request has index 0.
  const std::size_t index = performed_.size();
  const bool single = request.function == Function::WriteSingleRegister;
  performed_.push_back(
      {request.function, slave, request.address, single ? request.words[0] : request.count});
  const Act act = script_ ? script_(index, request) : Act::Answer;
  reply.reason.clear();
  switch (act) {
    case Act::Answer: return Answer(request, reply);
    case Act::Refuse: return Fail(reply, Outcome::Refused, Failure::Exception, kRefusal);
    case Act::Busy: return Fail(reply, Outcome::Refused, Failure::Busy, kBusy);
    case Act::Ignore: return Fail(reply, Outcome::Failed, Failure::NoReply, kNoReply);
    case Act::Corrupt: return Fail(reply, Outcome::Failed, Failure::BadCrc, kBadCrc);
    case Act::Drop:
      connected_ = false;
      return Fail(reply, Outcome::Failed, Failure::Disconnected, kDropped);
    case Act::OutOfStep: return Fail(reply, Outcome::Failed, Failure::OutOfStep, kOutOfStep);
  }
}

// Confirmations are recorded even when no script is set, which counts as in step. After two
// requests the entry added is 2.
bool ScriptedLine::ConfirmInStep(int, std::string& why) {
  const std::size_t index = confirmed_after_.size();
  confirmed_after_.push_back(performed_.size());
  if (!confirm_ || confirm_(index)) return true;
  why = kOutOfStep;
  return false;
}

void ScriptedLine::Fail(Reply& reply, Outcome outcome, Failure failure, const char* reason) {
  reply.outcome = outcome;
  reply.failure = failure;
  reply.reason = reason;
}

// Block reads and writes need address + count to be at most 65536: 10 registers from 65526 just
// fit.
void ScriptedLine::Answer(const Request& request, Reply& reply) {
  const auto at = static_cast<std::size_t>(request.address);
  const auto count = static_cast<std::size_t>(request.count);
  reply.outcome = Outcome::Answered;
  reply.failure = Failure::None;
  switch (request.function) {
    case Function::ReadCoils:
      std::copy_n(bits_.begin() + static_cast<long>(at), count, reply.bits.begin());
      return;
    case Function::ReadHoldingRegisters:
      std::copy_n(registers_.begin() + static_cast<long>(at), count, reply.words.begin());
      return;
    case Function::WriteSingleRegister:
      registers_.at(at) = request.words[0];
      reply.words[0] = request.words[0];
      return;
    case Function::WriteMultipleRegisters:
      std::copy_n(request.words.begin(), count, registers_.begin() + static_cast<long>(at));
      // A block write is answered with the function code and the register count, not the data
      // written.
      reply.words[0] = static_cast<unsigned short>(Function::WriteMultipleRegisters);
      reply.words[1] = static_cast<unsigned short>(request.count);
      return;
  }
}

}  // namespace controller
