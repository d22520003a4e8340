// Under systemd as a Type=notify service: the controller says when it is
// ready and how many units are online, and pings the watchdog when the
// service manager asks for it, on the socket NOTIFY_SOCKET names.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"

namespace controller_test {
namespace {

// A datagram socket standing in for the service manager's, read as the
// messages come: a sender blocks once a few are left unread.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (bound_) reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Every message, once the program has ended.
  std::vector<std::string> Messages() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    char buffer[4096];
    for (ssize_t got; (got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      messages_.emplace_back(buffer, static_cast<std::size_t>(got));
    return messages_;
  }

 private:
  void Read() {
    char buffer[4096];
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got > 0) messages_.emplace_back(buffer, static_cast<std::size_t>(got));
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::string> messages_;
  std::thread reader_;
};

struct NoticeCase {
  const char* name;
  const char* watchdog_usec;  // nullptr: no watchdog
  bool pings;
};

void PrintTo(const NoticeCase& c, std::ostream* out) { *out << c.name; }

class ServiceNotice : public testing::TestWithParam<NoticeCase> {};

TEST_P(ServiceNotice, SaysReadyAndHowManyUnitsAreOnline) {
  const NoticeCase& c = GetParam();
  // The first request is refused: one failed cycle takes the unit offline,
  // the next brings it back.
  ScriptedServer server([](std::size_t index, modbus_mapping_t&) {
    return index == 0 ? Behaviour::Refuse : Behaviour::Answer;
  });
  WorkDir dir;
  NotifySocket notify(dir.At("notify"));
  ASSERT_TRUE(notify.bound());
  setenv("NOTIFY_SOCKET", dir.At("notify").c_str(), 1);
  unsetenv("WATCHDOG_PID");
  if (c.watchdog_usec != nullptr)
    setenv("WATCHDOG_USEC", c.watchdog_usec, 1);
  else
    unsetenv("WATCHDOG_USEC");
  const Finished run = run_program(dir, {KIVREL_HOST_PATH, "--plugin", KIVREL_PLUGIN_PATH, "--tcp",
                                         "127.0.0.1:" + std::to_string(server.port()), "--cycles",
                                         "3", "--interval", "0.2", "--offline-after", "1"});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<std::string> statuses;
  std::size_t pings = 0;
  for (const auto& message : notify.Messages()) {
    if (message == "WATCHDOG=1")
      ++pings;
    else
      statuses.push_back(message);
  }
  const std::vector<std::string> expected = {"READY=1\nSTATUS=1 unit online, 0 offline",
                                             "STATUS=0 units online, 1 offline",
                                             "STATUS=1 unit online, 0 offline"};
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(pings > 0, c.pings) << pings;
}

const NoticeCase kNoticeCases[] = {
    {"WithWatchdog", "100000", true},
    {"WithoutWatchdog", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServiceNotice, testing::ValuesIn(kNoticeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace controller_test
