// A second controller given the web port or the control socket of a running
// one is refused at its start, and the first keeps serving; the socket file
// of a controller that was killed is taken over.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/simulator/process.h"

namespace web_test {
namespace {

using namespace std::chrono_literals;
using sim_test::Process;
using sim_test::TemporaryDirectory;

// A controller polling a unit nobody serves (it stays offline, which is all
// these tests need), with the given outputs, in a directory of its own.
class Controller {
 public:
  explicit Controller(const std::vector<std::string>& outputs) {
    std::filesystem::create_directories(directory.path() + "/ini/unicom");
    std::filesystem::copy(std::string(KIVREL_SOURCE_DIR) + "/examples/ini/unicom/kivrel.yaml",
                          directory.path() + "/ini/unicom/kivrel.yaml");
    std::vector<std::string> argv{KIVREL_HOST_PATH,
                                  "--tcp",
                                  "127.0.0.1:" + std::to_string(sim_test::free_port()),
                                  "--interval",
                                  "1",
                                  "--config",
                                  std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json"};
    argv.insert(argv.end(), outputs.begin(), outputs.end());
    process = std::make_unique<Process>(argv, directory.path());
  }

  // Whether its log came to say `text` in time.
  bool Says(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (process->standard_error().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The port of its web page, once it told it; 0 when it did not.
  int WebPort() const {
    static const std::regex address(R"(web page on http://127\.0\.0\.1:(\d+)/)");
    std::smatch match;
    if (!Says("web page on")) return 0;
    const std::string err = process->standard_error();
    return std::regex_search(err, match, address) ? std::stoi(match[1]) : 0;
  }

  TemporaryDirectory directory;
  std::unique_ptr<Process> process;
};

bool serves_metrics(int port) {
  httplib::Client client("127.0.0.1", port);
  const auto got = client.Get("/metrics");
  return got && got->status == 200 && got->body.find("kivrel_unit_online") != std::string::npos;
}

// One request line on the control socket and its reply line.
std::string ask(const std::string& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = request + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    }
  }
  ::close(fd);
  return reply;
}

// The reply to a status request, once the socket answers; empty when it did
// not in time.
std::string status_reply(const std::string& path) {
  std::string reply;
  for (int i = 0; i < 200 && reply.empty(); ++i) {
    reply = ask(path, "{\"request\":\"status\"}");
    if (reply.empty()) std::this_thread::sleep_for(50ms);
  }
  return reply;
}

TEST(SecondController, IsRefusedTheWebPortOfARunningOne) {
  Controller first({"--http", "127.0.0.1:0"});
  const int port = first.WebPort();
  ASSERT_NE(port, 0) << first.process->standard_error();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Controller second({"--http", address});
  EXPECT_EQ(second.process->wait(20s), 2) << second.process->standard_error();
  EXPECT_NE(second.process->standard_error().find("--http: cannot listen on " + address),
            std::string::npos)
      << second.process->standard_error();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(serves_metrics(port)) << "request " << i;
}

TEST(SecondController, IsRefusedALiveControlSocketAndTakesOverAStaleOne) {
  TemporaryDirectory sockets;
  const std::string path = sockets.path() + "/control.sock";
  Controller first({"--control", path});
  ASSERT_NE(status_reply(path), "") << first.process->standard_error();
  {
    Controller second({"--control", path});
    EXPECT_EQ(second.process->wait(20s), 2) << second.process->standard_error();
    EXPECT_NE(second.process->standard_error().find("--control " + path), std::string::npos)
        << second.process->standard_error();
  }
  EXPECT_FALSE(ask(path, "{\"request\":\"status\"}").empty()) << "the first lost its socket";

  ::kill(first.process->pid(), SIGKILL);
  ASSERT_EQ(first.process->wait(10s), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::is_socket(path)) << "a killed controller leaves its socket behind";
  Controller third({"--control", path});
  EXPECT_NE(status_reply(path), "") << third.process->standard_error();
  EXPECT_EQ(third.process->wait(0ms), std::nullopt) << third.process->standard_error();
}

}  // namespace
}  // namespace web_test
