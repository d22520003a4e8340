// Under systemd as a Type=notify service: the controller says when it is
// ready and how many units are online, and pings the watchdog when the
// service manager asks for it, on the socket NOTIFY_SOCKET names.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"

namespace controller_test {
namespace {

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    char buffer[4096];
    for (ssize_t got; (got = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      messages.emplace_back(buffer, static_cast<std::size_t>(got));
    return messages;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

struct NoticeCase {
  const char* name;
  const char* watchdog_usec;  // nullptr: no watchdog
  bool pings;
};

void PrintTo(const NoticeCase& c, std::ostream* out) { *out << c.name; }

class ServiceNotice : public testing::TestWithParam<NoticeCase> {};

TEST_P(ServiceNotice, SaysReadyThenHowManyUnitsAreOnline) {
  const NoticeCase& c = GetParam();
  ScriptedServer server;
  WorkDir dir;
  const NotifySocket notify(dir.At("notify"));
  ASSERT_TRUE(notify.bound());
  setenv("NOTIFY_SOCKET", dir.At("notify").c_str(), 1);
  unsetenv("WATCHDOG_PID");
  if (c.watchdog_usec != nullptr) setenv("WATCHDOG_USEC", c.watchdog_usec, 1);
  else unsetenv("WATCHDOG_USEC");
  const Finished run = run_program(
      dir, {KIVREL_HOST_PATH, "--plugin", KIVREL_PLUGIN_PATH, "--tcp",
            "127.0.0.1:" + std::to_string(server.port()), "--cycles", "3", "--interval", "0.2"});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<std::string> messages = notify.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "READY=1\nSTATUS=1 unit initialised, polling");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "STATUS=1 unit online, 0 offline"),
            messages.end());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "WATCHDOG=1") > 0, c.pings);
}

const NoticeCase kNoticeCases[] = {
    {"WithWatchdog", "100000", true},
    {"WithoutWatchdog", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServiceNotice, testing::ValuesIn(kNoticeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace controller_test
