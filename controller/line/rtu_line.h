#pragma once
// Modbus RTU on a byte stream: a serial port, or a TCP connection to a serial
// device server in raw mode. RTU has no transaction id, so the line keeps
// count of the replies it may still be owed and watches for frames that
// answer no request outstanding:
//  - a request that got no reply within its time-out and the late window
//    after it leaves its reply owed, for kOwedTimeouts time-outs;
//  - bytes waiting or coming in the silence before a request goes out, a
//    frame of another unit or function, or a reply that does not answer the
//    request mean the line is out of step: it is flushed once quiet and the
//    request fails OutOfStep;
//  - a reply taken while the unit owes one may be that one: the poller asks
//    ConfirmInStep before it lets such a reply end a cycle.
// A line that repeats every request (a half-duplex adapter hearing itself)
// is recognised by the first such echo, and the echo dropped from then on.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "controller/line/byte_stream.h"
#include "controller/line/line.h"
#include "controller/line/rtu_frames.h"
#include "modbus/serial_timing.h"

namespace controller {

class RtuLine : public Line {
 public:
  // A reply later than this many time-outs after its request is taken as
  // never coming.
  static constexpr int kOwedTimeouts = 8;
  // After this many time-outs in a row a connection is closed and opened
  // again: a device server whose connection hangs open answers no more.
  static constexpr int kTimeoutsBeforeReconnect = 3;

  RtuLine(std::string name, std::unique_ptr<ByteStream> stream, modbus::CharacterFormat format);
  ~RtuLine() override;
  RtuLine(const RtuLine&) = delete;
  RtuLine& operator=(const RtuLine&) = delete;

  void CheckSlave(int slave) const override;
  const std::string& name() const override { return name_; }
  bool connected() const override { return connected_; }
  bool Connect(double timeout_seconds, std::string& why) override;
  void Close() override;
  void Perform(const Request& request, int slave, double timeout_seconds, Reply& reply) override;
  bool unsure(int slave) const override;
  bool ConfirmInStep(int slave, std::string& why) override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Heard { Frame, Nothing, Partial, Foreign, Lost };
  enum class Passed { Yes, No, NotYet };

  void Exchange(const Request& request, int slave, Reply& reply);
  // The replies a unit may still send for requests it left unanswered.
  struct Owed {
    int replies = 0;
    Clock::time_point until{};  // after which none can come
    // the last request left unanswered
    Function function = Function::ReadCoils;
    int address = 0;
    int count = 0;
    bool interleaved = false;  // another request went to the unit since
    bool is_for(const Request& request) const;
    // Whether the request is the one left unanswered, sent again at once.
    bool repeated(const Request& request) const;
  };

  void TakeReply(const Request& request, int slave, Reply& reply, bool late);
  void TakeSecondReply(const Request& request, int slave);
  void Consume(std::size_t size);
  void Broken(const Request& request, int slave, Reply& reply, Failure failure, const char* reason);
  Heard ReadFrame(const Request& request, int slave, Clock::time_point deadline);
  Passed PassForeignFrame(int slave);
  bool WaitForBytes(Clock::time_point deadline);
  bool ReadSome();
  bool Send(std::size_t size);
  void DropUntilQuiet(const Request& request);
  void Owe(const Request& request, int slave);
  void Lose(Reply& reply);
  void OutOfStep(Reply& reply, const std::string& what);
  void NoReply(const Request& request, int slave, Reply& reply);
  Clock::duration timeout() const;

  std::string name_;
  std::unique_ptr<ByteStream> stream_;
  modbus::CharacterFormat format_;
  bool connected_ = false;
  double timeout_seconds_ = 1;
  bool echoes_ = false;  // the line repeats every request
  int timeouts_in_row_ = 0;
  int error_ = 0;  // of the last read or write that failed
  Clock::time_point last_traffic_{};
  Clock::time_point sent_{};                 // when the last request went out
  rtu::Kind frame_kind_ = rtu::Kind::Reply;  // of the frame ReadFrame found
  std::size_t frame_size_ = 0;
  int passed_unit_ = -1;  // whose frame came before the reply taken; -1: none
  std::array<Owed, rtu::kHighestSlave + 1> owed_{};
  Reply second_reply_;  // where a reply that came twice is read the second time
  std::array<std::uint8_t, rtu::kMaxFrame> out_{};
  std::size_t out_size_ = 0;
  std::array<std::uint8_t, 2 * rtu::kMaxFrame> in_{};
  std::array<std::uint8_t, rtu::kMaxFrame> frame_{};  // the frame taken, out of in_
  std::size_t have_ = 0;
};

}  // namespace controller
