#include "controller/line/rtu_line.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "controller/line/modbus_exceptions.h"
#include "controller/startup_error.h"
#include "modbus/crc16.h"

namespace controller {

namespace {

// How many time-outs past its time-out a late reply is still waited for.
constexpr int kLateTimeouts = 2;
// A line that keeps talking after a failure is given this many quiet
// windows at most before the next request goes out anyway.
constexpr int kMostQuietWindows = 20;
constexpr const char* kAnsweredLate = "answered late, after the time-out";

void fail(Reply& reply, Outcome outcome, Failure failure, std::string reason) {
  reply.outcome = outcome;
  reply.failure = failure;
  reply.reason = std::move(reason);
}

}  // namespace

RtuLine::RtuLine(std::string name, std::unique_ptr<ByteStream> stream,
                 modbus::CharacterFormat format)
    : name_(std::move(name)), stream_(std::move(stream)), format_(format) {}

RtuLine::~RtuLine() { Close(); }

void RtuLine::CheckSlave(int slave) const {
  if (slave < 0 || slave > rtu::kHighestSlave)
    throw StartupError("line " + name_ + ": unit address " + std::to_string(slave) +
                       ": an RTU line carries 0 to " + std::to_string(rtu::kHighestSlave));
}

bool RtuLine::Connect(double timeout_seconds, std::string& why) {
  // The silences between frames are of a few hundred microseconds to a few
  // milliseconds: the line's thread waits them to the microsecond, not
  // with the kernel's usual 50 us of slack on every wake-up.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  timeout_seconds_ = timeout_seconds;
  if (!stream_->Open(timeout_seconds, why)) return false;
  connected_ = true;
  have_ = 0;
  timeouts_in_row_ = 0;
  last_traffic_ = Clock::now();
  return true;
}

void RtuLine::Close() {
  stream_->Close();
  connected_ = false;
  have_ = 0;
}

RtuLine::Clock::duration RtuLine::timeout() const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(timeout_seconds_));
}

void RtuLine::Perform(const Request& request, int slave, double timeout_seconds, Reply& reply) {
  reply.reason.clear();
  if (!rtu::fits_frame(request))
    return fail(reply, Outcome::Refused, Failure::NotSent,
                "request not sent: address or count out of range");
  if (slave < 0 || slave > rtu::kHighestSlave)
    return fail(reply, Outcome::Refused, Failure::NotSent,
                "unit address " + std::to_string(slave) + ": not an RTU address");
  if (!connected_) return fail(reply, Outcome::Failed, Failure::Disconnected, "not connected");
  timeout_seconds_ = timeout_seconds;
  Exchange(request, slave, reply);
}

void RtuLine::Exchange(const Request& request, int slave, Reply& reply) {
  out_size_ = rtu::request_frame(request, slave, out_.data());
  // The silence that must pass before a frame starts is watched: a frame
  // waiting, or one that comes in it, answers no request outstanding.
  if (have_ > 0 || WaitForBytes(last_traffic_ + modbus::frame_silence(format_))) {
    if (!ReadSome()) return Lose(reply);
    return OutOfStep(reply, "a frame came with no request outstanding");
  }
  Owed& owed = owed_[static_cast<std::size_t>(slave)];
  if (owed.replies > 0 && !owed.is_for(request)) owed.interleaved = true;
  passed_unit_ = -1;
  if (!Send(out_size_)) return Lose(reply);
  sent_ = Clock::now();
  const auto wire = modbus::frame_time(format_, static_cast<long long>(rtu::reply_size(request)));
  const Clock::time_point deadlines[] = {sent_ + timeout(),
                                         sent_ + timeout() * (1 + kLateTimeouts) + wire};
  for (const Clock::time_point deadline : deadlines) {
    const bool late = deadline != deadlines[0];
    switch (ReadFrame(request, slave, deadline)) {
      case Heard::Frame: return TakeReply(request, slave, reply, late);
      case Heard::Foreign: return OutOfStep(reply, "a frame of another unit or function came");
      case Heard::Lost: return Lose(reply);
      case Heard::Partial:
        return Broken(request, slave, reply, Failure::Malformed,
                      "malformed reply: frame cut short");
      case Heard::Nothing: break;
    }
  }
  NoReply(request, slave, reply);
}

void RtuLine::TakeReply(const Request& request, int slave, Reply& reply, bool late) {
  timeouts_in_row_ = 0;
  if (!modbus::crc_matches(in_.data(), frame_size_))
    return Broken(request, slave, reply, Failure::BadCrc, "bad CRC");
  const bool repeated = owed_[static_cast<std::size_t>(slave)].repeated(request);
  if (have_ > frame_size_ && !repeated)
    return OutOfStep(reply, "a second frame came after the reply");
  std::copy_n(in_.begin(), frame_size_, frame_.begin());
  Consume(frame_size_);
  if (frame_kind_ == rtu::Kind::Exception) {
    const int code = frame_[2];
    return fail(reply, Outcome::Refused,
                code == kServerDeviceBusy ? Failure::Busy : Failure::Exception,
                exception_text(code));
  }
  if (!rtu::decode_reply(request, frame_.data(), reply))
    return OutOfStep(reply, "a reply that does not answer the request came");
  reply.outcome = Outcome::Answered;
  reply.failure = Failure::None;
  if (late) reply.reason = kAnsweredLate;
  if (passed_unit_ >= 0)
    reply.reason +=
        (reply.reason.empty() ? "answered after a frame of unit " : ", after a frame of unit ") +
        std::to_string(passed_unit_);
  if (repeated) TakeSecondReply(request, slave);
}

void RtuLine::Consume(std::size_t size) {
  have_ -= size;
  std::memmove(in_.data(), in_.data() + size, have_);
}

// A frame that is not whole or whose CRC is wrong: noise on a line in step;
// on a line that may be owed a reply, as likely that reply run into the
// next one.
void RtuLine::Broken(const Request& request, int slave, Reply& reply, Failure failure,
                     const char* reason) {
  if (unsure(slave)) return OutOfStep(reply, std::string("a broken frame came: ") + reason);
  DropUntilQuiet(request);
  fail(reply, Outcome::Failed, failure, reason);
}

// The request was sent again after its first sending went unanswered, and
// one reply came: the other may follow at once. When it does, both sendings
// are answered and the line is in step again.
void RtuLine::TakeSecondReply(const Request& request, int slave) {
  const auto wire = modbus::frame_time(format_, static_cast<long long>(rtu::reply_size(request)));
  if (ReadFrame(request, slave, Clock::now() + timeout() + wire) != Heard::Frame) return;
  if (frame_kind_ != rtu::Kind::Reply || !modbus::crc_matches(in_.data(), frame_size_) ||
      !rtu::decode_reply(request, in_.data(), second_reply_))
    return;  // left for the next request to find out of step
  Consume(frame_size_);
  owed_[static_cast<std::size_t>(slave)] = Owed{};
}

// A frame for the request: the echo of the request dropped where the line
// echoes, the frame left at the start of in_.
RtuLine::Heard RtuLine::ReadFrame(const Request& request, int slave, Clock::time_point deadline) {
  // A single write's reply is its request's copy: only a line known to echo
  // has that copy taken for the echo.
  const bool echo_told_apart = echoes_ || request.function != Function::WriteSingleRegister;
  for (;;) {
    const bool starts_like_request = std::equal(
        in_.begin(), in_.begin() + static_cast<long>(std::min(have_, out_size_)), out_.begin());
    if (starts_like_request && have_ >= out_size_ && echo_told_apart) {
      echoes_ = true;
      have_ -= out_size_;
      std::memmove(in_.data(), in_.data() + out_size_, have_);
      continue;
    }
    if (have_ >= 2) {
      const rtu::Kind kind = rtu::kind_of(in_.data(), request, slave);
      const Passed passed = kind == rtu::Kind::Foreign ? PassForeignFrame(slave) : Passed::No;
      if (passed == Passed::Yes) continue;
      if (kind == rtu::Kind::Foreign && passed == Passed::No) return Heard::Foreign;
      const std::size_t size = rtu::frame_size(kind, request);
      const bool may_be_echo = starts_like_request && have_ < out_size_ && echo_told_apart;
      if (kind != rtu::Kind::Foreign && have_ >= size &&
          (!may_be_echo || modbus::crc_matches(in_.data(), size))) {
        frame_kind_ = kind;
        frame_size_ = size;
        return Heard::Frame;
      }
    }
    if (!WaitForBytes(deadline)) return have_ == 0 ? Heard::Nothing : Heard::Partial;
    if (!ReadSome()) return Heard::Lost;
  }
}

// Another unit's whole reply cannot be taken for the request's: it is passed
// over, unless the unit asked owes a reply, when its own may be among what
// comes. A frame of the unit's own for another function answers another
// request.
RtuLine::Passed RtuLine::PassForeignFrame(int slave) {
  if (in_[0] == slave) return Passed::No;
  const std::size_t size = rtu::any_reply_size(in_.data(), have_);
  if (size == 0 || (size != rtu::kUnknownSize && have_ < size && size <= in_.size()))
    return Passed::NotYet;
  if (size == rtu::kUnknownSize || size > have_ || unsure(slave) ||
      !modbus::crc_matches(in_.data(), size))
    return Passed::No;
  passed_unit_ = in_[0];
  have_ -= size;
  std::memmove(in_.data(), in_.data() + size, have_);
  return Passed::Yes;
}

bool RtuLine::WaitForBytes(Clock::time_point deadline) {
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec wait{static_cast<time_t>(whole.count()),
                      static_cast<long>(std::chrono::nanoseconds(left - whole).count())};
  pollfd port{stream_->fd(), POLLIN, 0};
  for (;;) {
    const int ready = ::ppoll(&port, 1, &wait, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// False when the port or connection is gone.
bool RtuLine::ReadSome() {
  if (have_ == in_.size()) have_ = 0;  // nothing that long is a frame
  const ssize_t got = ::read(stream_->fd(), in_.data() + have_, in_.size() - have_);
  if (got > 0) {
    have_ += static_cast<std::size_t>(got);
    last_traffic_ = Clock::now();
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  error_ = got == 0 ? ECONNRESET : errno;
  return false;
}

bool RtuLine::Send(std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t wrote = ::write(stream_->fd(), out_.data() + sent, size - sent);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EAGAIN) {
      pollfd port{stream_->fd(), POLLOUT, 0};
      if (::poll(&port, 1, static_cast<int>(timeout_seconds_ * 1000) + 1) > 0) continue;
      errno = ETIMEDOUT;
    }
    error_ = wrote == 0 ? EPIPE : errno;
    return false;
  }
  last_traffic_ = Clock::now();
  return true;
}

// Whatever the unit still sends is dropped until the line has been silent
// for as long as the reply would take with the silence that ends a frame;
// until something comes, for the time-out too, since a unit that answers
// late answers within that.
void RtuLine::DropUntilQuiet(const Request& request) {
  const auto frame = modbus::frame_time(format_, static_cast<long long>(rtu::reply_size(request)));
  auto quiet = timeout() + frame;
  for (int window = 0; window < kMostQuietWindows; ++window) {
    have_ = 0;
    if (!WaitForBytes(Clock::now() + quiet) || !ReadSome()) break;
    quiet = frame;
  }
  have_ = 0;
}

bool RtuLine::Owed::is_for(const Request& request) const {
  return function == request.function && address == request.address && count == request.count;
}

bool RtuLine::Owed::repeated(const Request& request) const {
  return replies == 1 && !interleaved && is_for(request);
}

void RtuLine::Owe(const Request& request, int slave) {
  Owed& owed = owed_[static_cast<std::size_t>(slave)];
  owed.until = std::max(owed.until, sent_ + timeout() * kOwedTimeouts);
  owed.replies += 1;
  owed.interleaved = false;
  owed.function = request.function;
  owed.address = request.address;
  owed.count = request.count;
}

bool RtuLine::unsure(int slave) const {
  return slave >= 0 && slave <= rtu::kHighestSlave &&
         owed_[static_cast<std::size_t>(slave)].replies > 0;
}

// Until the owed replies can no longer come, and for a time-out at least:
// a reply taken for another request is followed by that request's own.
bool RtuLine::ConfirmInStep(int slave, std::string& why) {
  if (!unsure(slave)) return true;
  Owed& owed = owed_[static_cast<std::size_t>(slave)];
  if (connected_ && (have_ > 0 || WaitForBytes(std::max(owed.until, Clock::now() + timeout())))) {
    if (!ReadSome()) {
      why = std::string("connection lost: ") + std::strerror(error_);
      Close();
      return false;
    }
    DropUntilQuiet(Request{});
    why = "line out of step: a frame came after the last reply taken";
    return false;
  }
  owed = Owed{};
  return true;
}

void RtuLine::Lose(Reply& reply) {
  fail(reply, Outcome::Failed, Failure::Disconnected, std::strerror(error_));
  Close();
}

void RtuLine::OutOfStep(Reply& reply, const std::string& what) {
  timeouts_in_row_ = 0;
  DropUntilQuiet(Request{});
  fail(reply, Outcome::Failed, Failure::OutOfStep, "line out of step: " + what);
}

void RtuLine::NoReply(const Request& request, int slave, Reply& reply) {
  Owe(request, slave);
  std::ostringstream text;
  text << "timeout: no reply within " << timeout_seconds_ << " s";
  if (stream_->over_network() && ++timeouts_in_row_ >= kTimeoutsBeforeReconnect) {
    text << "; connection closed after " << timeouts_in_row_ << " time-outs in a row";
    Close();
  }
  fail(reply, Outcome::Failed, Failure::NoReply, text.str());
}

}  // namespace controller
