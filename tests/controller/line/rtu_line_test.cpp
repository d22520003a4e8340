// RTU frames on a byte stream, against a unit the test plays on the other
// end of a socket pair: each request it receives is met with the frames a
// script gives, so that late, repeated, echoed and foreign frames come in a
// known order. Nothing may be taken for a request it does not answer.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/line/rtu_line.h"
#include "modbus/crc16.h"

namespace line_test {
namespace {

using controller::Failure;
using controller::Function;
using controller::Outcome;
using controller::Reply;
using controller::Request;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr int kSlave = 1;
constexpr double kTimeout = 0.2;

Bytes with_crc(Bytes frame) {
  frame.resize(frame.size() + 2);
  modbus::append_crc(frame.data(), frame.size() - 2);
  return frame;
}

// The reply of a unit whose every register holds `base` plus its address.
Bytes register_reply(const Bytes& request, int base = 0, int slave = kSlave) {
  const int address = (request[2] << 8) | request[3];
  const int count = (request[4] << 8) | request[5];
  Bytes reply{static_cast<std::uint8_t>(slave), 3, static_cast<std::uint8_t>(2 * count)};
  for (int i = 0; i < count; ++i) {
    const int value = base + address + i;
    reply.push_back(static_cast<std::uint8_t>(value >> 8));
    reply.push_back(static_cast<std::uint8_t>(value & 0xff));
  }
  return with_crc(reply);
}

// What the unit sends, and after how long, for a request.
struct Send {
  Bytes bytes;
  std::chrono::milliseconds after{0};
};
using Script = std::function<std::vector<Send>(std::size_t index, const Bytes& request)>;

// The test's end of the stream: reads requests of 8 bytes and answers them
// by the script, on a thread of its own.
class PlayedUnit {
 public:
  PlayedUnit(int fd, Script script) : fd_(fd), script_(std::move(script)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~PlayedUnit() {
    Stop();
    ::close(fd_);
  }
  // Ends the unit's thread; what it recorded may be read from then on.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void SendNow(const Bytes& bytes) { ::write(fd_, bytes.data(), bytes.size()); }
  std::size_t requests() const { return requests_; }
  // When each request came, and when the last frame for it began to go out;
  // to be read once stopped.
  std::vector<std::chrono::steady_clock::time_point> came, answered;

 private:
  void Serve() {
    Bytes in;
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;
      std::uint8_t chunk[256];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) return;
      in.insert(in.end(), chunk, chunk + got);
      while (in.size() >= 8) {
        const Bytes request(in.begin(), in.begin() + 8);
        in.erase(in.begin(), in.begin() + 8);
        came.push_back(std::chrono::steady_clock::now());
        // Stamped before the write: the line may read the frame before the
        // write returns here.
        auto last_sent = came.back();
        for (const Send& send : script_(requests_, request)) {
          std::this_thread::sleep_for(send.after);
          last_sent = std::chrono::steady_clock::now();
          ::write(fd_, send.bytes.data(), send.bytes.size());
        }
        answered.push_back(last_sent);
        ++requests_;
      }
    }
  }

  int fd_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

// One end of a socket pair as the line's stream; network-like or not.
class PairStream : public controller::ByteStream {
 public:
  PairStream(int fd, bool network) : fd_(fd), network_(network) {}
  ~PairStream() override { Close(); }
  bool Open(double, std::string&) override { return fd_ >= 0; }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const override { return fd_; }
  bool over_network() const override { return network_; }

 private:
  int fd_;
  bool network_;
};

struct Fixture {
  explicit Fixture(Script script, bool network = false,
                   modbus::CharacterFormat format = {115200, 8, 'N', 1}) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    unit = std::make_unique<PlayedUnit>(pair[1], std::move(script));
    line = std::make_unique<controller::RtuLine>(
        "played", std::make_unique<PairStream>(pair[0], network), format);
    std::string why;
    EXPECT_TRUE(line->Connect(kTimeout, why)) << why;
  }
  Reply Read(int address, int count = 2) {
    Request request;
    request.function = Function::ReadHoldingRegisters;
    request.address = address;
    request.count = count;
    Reply reply;
    line->Perform(request, kSlave, kTimeout, reply);
    return reply;
  }
  std::unique_ptr<PlayedUnit> unit;
  std::unique_ptr<controller::RtuLine> line;
};

struct Expected {
  int address;  // of the two registers read
  Outcome outcome;
  Failure failure;
  int first_word;  // of an answered reply
};

struct FrameCase {
  const char* name;
  Script script;
  std::vector<Expected> reads;  // in turn
  bool unsure_after;            // whether the line is then unsure of the unit's replies
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

const Expected kAnswered100{100, Outcome::Answered, Failure::None, 100};
const Expected kAnswered200{200, Outcome::Answered, Failure::None, 200};
const Expected kOutOfStep{100, Outcome::Failed, Failure::OutOfStep, 0};
const Expected kNoReply{100, Outcome::Failed, Failure::NoReply, 0};

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, AreTakenOnlyForTheRequestTheyAnswer) {
  const FrameCase& c = GetParam();
  Fixture fixture(c.script);
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    const Reply reply = fixture.Read(c.reads[i].address);
    EXPECT_EQ(reply.outcome, c.reads[i].outcome) << "read " << i << ": " << reply.reason;
    EXPECT_EQ(reply.failure, c.reads[i].failure) << "read " << i << ": " << reply.reason;
    if (reply.outcome == Outcome::Answered) {
      EXPECT_EQ(reply.words[0], c.reads[i].first_word) << "read " << i;
    }
  }
  EXPECT_EQ(fixture.line->unsure(kSlave), c.unsure_after);
}

std::vector<Send> answer(const Bytes& request) { return {{register_reply(request)}}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Frames,
    testing::Values(
        FrameCase{"InStep",
                  [](std::size_t, const Bytes& r) { return answer(r); },
                  {kAnswered100, kAnswered200},
                  false},
        // A half-duplex adapter hears the request before the reply.
        FrameCase{"EchoDropped",
                  [](std::size_t, const Bytes& r) {
                    return std::vector<Send>{{r}, {register_reply(r)}};
                  },
                  {kAnswered100, kAnswered200},
                  false},
        FrameCase{"AnotherUnitsReplyPassedOver",
                  [](std::size_t, const Bytes& r) {
                    return std::vector<Send>{{register_reply(r, 5000, 2)}, {register_reply(r)}};
                  },
                  {kAnswered100, kAnswered200},
                  false},
        // Two replies to one request, in one write so that they come
        // together: the first may have been an earlier one's.
        FrameCase{"SecondFrameAfterTheReply",
                  [](std::size_t index, const Bytes& r) {
                    Bytes both = register_reply(r);
                    const Bytes second = register_reply(r, 7);
                    if (index == 0) both.insert(both.end(), second.begin(), second.end());
                    return std::vector<Send>{{both}};
                  },
                  {kOutOfStep, kAnswered200},
                  false},
        FrameCase{"AnotherFunctionsFrame",
                  [](std::size_t index, const Bytes& r) {
                    if (index == 0) return std::vector<Send>{{with_crc({kSlave, 1, 1, 0x05})}};
                    return answer(r);
                  },
                  {kOutOfStep, kAnswered200},
                  false},
        // The first reply comes after the retry went out: both replies are
        // there, and the line is in step again.
        FrameCase{"ReplyToTheFirstSendingAfterTheRetry",
                  [](std::size_t index, const Bytes& r) {
                    if (index == 0) return std::vector<Send>{};
                    if (index == 1)
                      return std::vector<Send>{{register_reply(r)}, {register_reply(r), 20ms}};
                    return answer(r);
                  },
                  {kNoReply, kAnswered100, kAnswered200},
                  false},
        // Sent again after another request: the reply that came may be the
        // first sending's, and the line stays unsure.
        FrameCase{"SentAgainAfterAnother",
                  [](std::size_t index, const Bytes& r) {
                    if (index == 0) return std::vector<Send>{};
                    return answer(r);
                  },
                  {kNoReply, kAnswered200, kAnswered100},
                  true},
        // Unanswered and never sent again: whatever comes for the unit may
        // be that reply until it is confirmed.
        FrameCase{"UnansweredLeavesTheLineUnsure",
                  [](std::size_t index, const Bytes& r) {
                    if (index == 0) return std::vector<Send>{};
                    return answer(r);
                  },
                  {kNoReply, kAnswered200},
                  true}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// The reply to a request left unanswered comes during the next request's
// time-out, in that reply's shape, and the next request's own reply just
// after: the line finds the second frame at once when both came together, or
// else takes the first, is not sure of it, and finds the second when asked
// to confirm.
TEST(LateReply, TakenForTheNextRequestIsFoundOutOfStep) {
  Bytes unanswered;
  Fixture fixture([&](std::size_t index, const Bytes& r) {
    if (index == 0) {
      unanswered = r;
      return std::vector<Send>{};
    }
    return std::vector<Send>{{register_reply(unanswered)}, {register_reply(r), 20ms}};
  });
  EXPECT_EQ(fixture.Read(100).failure, Failure::NoReply);
  const Reply taken = fixture.Read(200);
  if (taken.failure == Failure::OutOfStep) return;
  ASSERT_EQ(taken.outcome, Outcome::Answered) << taken.reason;
  EXPECT_EQ(taken.words[0], 100);  // another request's: why the line is unsure
  ASSERT_TRUE(fixture.line->unsure(kSlave));
  std::string why;
  EXPECT_FALSE(fixture.line->ConfirmInStep(kSlave, why));
  EXPECT_NE(why.find("out of step"), std::string::npos) << why;
}

TEST(LateReply, NoneComingConfirmsTheLine) {
  Fixture fixture([](std::size_t index, const Bytes& r) {
    return index == 0 ? std::vector<Send>{} : answer(r);
  });
  EXPECT_EQ(fixture.Read(100).failure, Failure::NoReply);
  EXPECT_EQ(fixture.Read(200).outcome, Outcome::Answered);
  std::string why;
  EXPECT_TRUE(fixture.line->ConfirmInStep(kSlave, why)) << why;
  EXPECT_FALSE(fixture.line->unsure(kSlave));
}

TEST(LateReply, ABrokenFrameOnAnUnsureLineIsOutOfStep) {
  Fixture fixture([](std::size_t index, const Bytes& r) {
    if (index == 0) return std::vector<Send>{};
    Bytes broken = register_reply(r);
    broken.back() ^= 0xff;
    return std::vector<Send>{{broken}};
  });
  EXPECT_EQ(fixture.Read(100).failure, Failure::NoReply);
  EXPECT_EQ(fixture.Read(200).failure, Failure::OutOfStep);
}

TEST(Frames, WaitingBeforeARequestMeanTheLineIsOutOfStep) {
  Fixture fixture([](std::size_t, const Bytes& r) { return answer(r); });
  EXPECT_EQ(fixture.Read(100).outcome, Outcome::Answered);
  fixture.unit->SendNow(register_reply({kSlave, 3, 0, 50, 0, 2, 0, 0}));
  std::this_thread::sleep_for(20ms);
  const Reply reply = fixture.Read(200);
  EXPECT_EQ(reply.failure, Failure::OutOfStep) << reply.reason;
  EXPECT_EQ(fixture.unit->requests(), 1u);  // not sent
  EXPECT_EQ(fixture.Read(300).words[0], 300);
}

// A frame of the reply's shape that comes 20 ms into the silence after the
// reply, 117 ms at 300 baud, is not taken for the next request's answer.
TEST(Frames, ComingInTheSilenceBeforeARequestMeanTheLineIsOutOfStep) {
  const Bytes stray = register_reply({kSlave, 3, 0, 50, 0, 2, 0, 0});
  Fixture fixture(
      [&](std::size_t index, const Bytes& r) {
        if (index == 0) return std::vector<Send>{{register_reply(r)}, {stray, 20ms}};
        return answer(r);
      },
      false, {300, 8, 'N', 1});
  EXPECT_EQ(fixture.Read(100).words[0], 100);
  const Reply reply = fixture.Read(200);
  EXPECT_EQ(reply.failure, Failure::OutOfStep) << reply.reason;
  EXPECT_EQ(fixture.unit->requests(), 1u);  // not sent
  EXPECT_EQ(fixture.Read(300).words[0], 300);
}

TEST(HalfOpenConnection, IsClosedAfterTimeoutsInARow) {
  Fixture fixture([](std::size_t, const Bytes&) { return std::vector<Send>{}; }, true);
  for (int i = 1; i < controller::RtuLine::kTimeoutsBeforeReconnect; ++i) {
    EXPECT_EQ(fixture.Read(100).failure, Failure::NoReply);
    EXPECT_TRUE(fixture.line->connected());
  }
  const Reply last = fixture.Read(100);
  EXPECT_EQ(last.failure, Failure::NoReply);
  EXPECT_NE(last.reason.find("connection closed after 3 time-outs in a row"), std::string::npos)
      << last.reason;
  EXPECT_FALSE(fixture.line->connected());
}

TEST(SerialPort, StaysOpenThroughTimeouts) {
  Fixture fixture([](std::size_t, const Bytes&) { return std::vector<Send>{}; }, false);
  for (int i = 0; i < controller::RtuLine::kTimeoutsBeforeReconnect + 1; ++i)
    EXPECT_EQ(fixture.Read(100).failure, Failure::NoReply);
  EXPECT_TRUE(fixture.line->connected());
}

struct SilenceCase {
  const char* name;
  modbus::CharacterFormat format;
  std::chrono::microseconds silence;
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class Silence : public testing::TestWithParam<SilenceCase> {};

// A request goes out no sooner than the silence that ends a frame after the
// reply before it: 3.5 characters, above 19,200 baud 1.75 ms.
TEST_P(Silence, PassesBeforeTheNextRequest) {
  const SilenceCase& c = GetParam();
  Fixture fixture([](std::size_t, const Bytes& r) { return answer(r); }, false, c.format);
  for (int address : {100, 200, 300}) EXPECT_EQ(fixture.Read(address).outcome, Outcome::Answered);
  fixture.unit->Stop();
  const PlayedUnit& unit = *fixture.unit;
  ASSERT_EQ(unit.came.size(), 3u);
  for (std::size_t i = 1; i < unit.came.size(); ++i)
    EXPECT_GE(unit.came[i] - unit.answered[i - 1], c.silence) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, Silence,
    testing::Values(SilenceCase{"At9600", {9600, 8, 'N', 1}, std::chrono::microseconds(3645)},
                    SilenceCase{"At19200", {19200, 8, 'E', 1}, std::chrono::microseconds(2005)},
                    SilenceCase{"At115200", {115200, 8, 'N', 1}, std::chrono::microseconds(1750)}),
    [](const testing::TestParamInfo<SilenceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace line_test
