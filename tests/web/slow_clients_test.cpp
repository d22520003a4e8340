// Slow and idle clients of the web page: while a handful send their
// requests a byte at a time or hold keep-alive connections without a word,
// another client is still answered, and the server closes them after its
// time limits.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "controller/outputs/status_board.h"
#include "controller/web/web_server.h"
#include "tests/web/raw_client.h"

namespace web_test {
namespace {

using namespace std::chrono_literals;
using controller::web::ConnectionLimits;
using controller::web::WebServer;

ConnectionLimits test_limits() {
  ConnectionLimits limits;
  limits.request = 2s;
  limits.idle = 2s;
  limits.most_idle = 4;
  return limits;
}

class SlowClients : public ::testing::Test {
 protected:
  controller::StatusBoard board{{1}, boost::posix_time::second_clock::local_time(), false};
  WebServer server{board, controller::parse_listen_address("--http", "0"), "",
                   WebServer::local_clock, test_limits()};
  int port = std::stoi(server.url().substr(server.url().rfind(':') + 1));

  bool Answered() {
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(3s);
    probe.set_read_timeout(3s);
    const auto got = probe.Get("/metrics");
    return got && got->status == 200;
  }
};

// Each sends a request's header a byte every 100 ms, until the server
// closes its connection.
class Trickle {
 public:
  explicit Trickle(int port) : client_(port) {
    thread_ = std::thread([this] {
      const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'a');
      for (std::size_t i = 0; i < header.size() && !stop_; ++i) {
        if (!client_.Send(header.substr(i, 1))) break;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }
  RawClient& client() { return client_; }

 private:
  RawClient client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SlowClients, ThatSendTheirHeaderSlowlyAreClosedAndShutNoOneOut) {
  std::vector<std::unique_ptr<Trickle>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(std::make_unique<Trickle>(port));
  std::this_thread::sleep_for(300ms);  // each has its connection and sent some bytes
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Answered()) << "request " << i;
  for (auto& client : slow) EXPECT_FALSE(client->client().ClosedWithin(0ms)) << "closed too soon";
  // The header would take 20 s at this pace; the limit is 2 s, and a loaded
  // machine may take some seconds more to get round to closing them.
  for (auto& client : slow) EXPECT_TRUE(client->client().ClosedWithin(12s));
}

TEST_F(SlowClients, ThatSayNothingAreClosedAndShutNoOneOut) {
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<RawClient>(port));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Answered());
  for (auto& client : silent) EXPECT_FALSE(client->ClosedWithin(0ms)) << "closed too soon";
  for (auto& client : silent) EXPECT_TRUE(client->ClosedWithin(5s));
}

TEST_F(SlowClients, IdleKeepAliveConnectionsAreBoundedAndClosed) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(500ms);  // all answered; each now idle or closed
  EXPECT_TRUE(Answered());
  int closed_at_once = 0;
  for (auto& client : idle) closed_at_once += client->ClosedWithin(0ms);
  EXPECT_GE(closed_at_once, 4) << "at most 4 are kept idle";
  EXPECT_LT(closed_at_once, 8) << "some are kept for their next request";
  for (auto& client : idle) EXPECT_TRUE(client->ClosedWithin(5s)) << "each after its idle time";
}

}  // namespace
}  // namespace web_test
