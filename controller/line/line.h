#pragma once
// A Modbus line as the poller knows it: a serial port or a TCP connection
// that performs one request at a time and hands back the reply. Backends:
// RTU frames on a serial port or over TCP to a serial device server
// (rtu_line.h), Modbus TCP through libmodbus (modbus_line.h), and a scripted
// unit in the same process for tests (scripted_line.h).

#include <array>
#include <cstdint>
#include <string>

#include "controller/line/request.h"
#include "host/velk_device.h"

namespace controller {

enum class Outcome {
  Answered,
  Refused,  // the unit answered with a Modbus exception, or the request cannot be sent
  Failed,   // no usable answer: time-out, broken frame or lost connection
};

// What went wrong, for the decision to send a request again.
enum class Failure : std::uint8_t {
  None,
  NoReply,  // nothing within the time-out
  BadCrc,
  Malformed,     // a frame that is not a reply to the request
  Busy,          // the exception SERVER DEVICE BUSY
  Exception,     // any other exception: the unit's answer
  Disconnected,  // the connection was refused, reset or closed
  NotSent,       // the request cannot be put in a frame
  // A frame came that answers no request outstanding: a reply taken before
  // may have been another request's. The line has been flushed; what was
  // read since the line was last known in step is not to be trusted.
  OutOfStep,
  Other,
};

// Failures after which the same request, sent again, may be answered.
constexpr bool worth_retrying(Failure failure) {
  return failure == Failure::NoReply || failure == Failure::BadCrc ||
         failure == Failure::Malformed || failure == Failure::Busy ||
         failure == Failure::Disconnected;
}

// The reply to one request, in buffers of fixed size: for ReadCoils one byte
// per bit in bits, otherwise reply_words(request) words in words.
struct Reply {
  Outcome outcome = Outcome::Failed;
  Failure failure = Failure::None;
  std::string reason;  // what happened: when not answered, or answered late
  std::array<unsigned char, SPModbus::kMaxBits> bits{};
  std::array<unsigned short, SPModbus::kMaxRegisters> words{};
};

class Line {
 public:
  virtual ~Line() = default;

  virtual const std::string& name() const = 0;
  // Throws StartupError for a unit address the line cannot carry.
  virtual void CheckSlave(int /*slave*/) const {}
  virtual bool connected() const = 0;
  // Opens the port or connection; on failure returns false and says why.
  virtual bool Connect(double timeout_seconds, std::string& why) = 0;
  virtual void Close() = 0;
  // Sends the request to the unit at `slave` and waits for its reply. After a
  // failure the line may have closed itself (connected() then says so).
  virtual void Perform(const Request& request, int slave, double timeout_seconds, Reply& reply) = 0;

  // Whether a reply the unit at `slave` still owes may yet come, so that a
  // reply taken since may have been that one. A line with transaction ids
  // never is.
  virtual bool unsure(int /*slave*/) const { return false; }
  // Waits until no reply the unit owes can still come; false, with why, when
  // one came: the replies taken since it was owed may be misattributed, and
  // the line has been flushed.
  virtual bool ConfirmInStep(int /*slave*/, std::string& /*why*/) { return true; }
};

}  // namespace controller
