// kivrel-host with a webhook target against a receiver in Python's
// http.server that checks every signature: the alarm scenario's events and
// the unit going offline arrive in order, through failures of the receiver
// and a restart of the controller, repeated only under their own number;
// over HTTPS, only when the receiver's certificate is the given authority's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/notify/notify_fixture.h"

namespace {

using namespace notify_test;

// The air filter clogs and is changed, twice.
constexpr const char* kFilterTwice = R"({"events": [
  {"at": 1, "set": {"bit:8032": 1}},
  {"at": 2, "release": ["bit:8032"], "write": {"bit:8032": 0}},
  {"at": 3, "set": {"bit:8032": 1}},
  {"at": 4, "release": ["bit:8032"], "write": {"bit:8032": 0}}
]})";

struct Received {
  std::vector<std::string> events;   // distinct events in the order they first came
  std::vector<Json::Value> records;  // the same, whole
  std::vector<long long> seqs;       // every seq as it came, repeats included
  bool consistent = true;            // a repeated seq carried the same event
};

std::string event_text(const Json::Value& event) {
  if (event["kind"] == "alarm")
    return event["alarm_id"].asString() + " " + event["state"].asString();
  return event["kind"].asString() + " " + event["state"].asString();
}

Received received(const std::string& path) {
  Received got;
  std::map<long long, std::string> seen;
  const std::string text = sim_test::read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const Json::Value body = json_of(text.substr(start, end - start));
    for (const auto& event : body["events"]) {
      const long long seq = event["seq"].asInt64();
      got.seqs.push_back(seq);
      const auto [found, added] = seen.emplace(seq, event_text(event));
      if (added) {
        got.events.push_back(found->second);
        got.records.push_back(event);
      } else {
        got.consistent = got.consistent && found->second == event_text(event);
      }
    }
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return got;
}

class Webhook : public NotifyRun {
 protected:
  void SetUp() override {
    NotifyRun::SetUp();
    write_file(Path("secret"), "a webhook secret\n");
  }
  std::string Target(const std::string& url, const std::string& more = "") const {
    return R"({"type": "webhook", "url": ")" + url + R"(", "secret_file": ")" + Path("secret") +
           R"(", "group_seconds": 0.5)" + more + "}";
  }
};

TEST_F(Webhook, EveryEventArrivesInOrderThroughFailuresAndARestart) {
  PythonServer receiver("webhook_receiver.py",
                        {"--secret-file", Path("secret"), "--out", Path("got"), "--fail", "2"});
  ASSERT_NE(receiver.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port) + "/hook";
  StartSimulator(kFilterTwice);
  auto controller = StartController({"--notify", Target(url)});
  // The alarm is raised and in the queue, the receiver still failing; the
  // controller stops while the alarm is active.
  ASSERT_TRUE(eventually(
      [&] { return controller->standard_error().find("alarm raised") != std::string::npos; }, 20s))
      << controller->standard_error();
  const std::string first_run = Stop(controller);
  EXPECT_NE(first_run.find("notify: webhook http://127.0.0.1:" + std::to_string(receiver.port) +
                           ": answered HTTP status 500"),
            std::string::npos)
      << first_run;
  controller = StartController({"--notify", Target(url)});
  const std::vector<std::string> scenario{"0401002003 raised", "0401002003 cleared",
                                          "0401002003 raised", "0401002003 cleared"};
  ASSERT_TRUE(eventually([&] { return received(Path("got")).events.size() >= 4; }, 30s))
      << controller->standard_error();
  EXPECT_NE(controller->standard_error().find("events wait in the queue"), std::string::npos)
      << controller->standard_error();
  // The unit stops answering: it is offline.
  sim_.reset();
  ASSERT_TRUE(eventually([&] { return received(Path("got")).events.size() >= 5; }, 30s))
      << controller->standard_error();
  Stop(controller);
  const Received got = received(Path("got"));
  std::vector<std::string> expected = scenario;
  expected.push_back("communication offline");
  EXPECT_EQ(got.events, expected);
  EXPECT_TRUE(got.consistent);
  // A clearing tells since when the alarm was active, also for the one
  // raised before the restart.
  for (std::size_t i = 1; i < got.records.size(); ++i)
    if (got.records[i]["state"] == "cleared") {
      EXPECT_EQ(got.records[i]["since"], got.records[i - 1]["time"]) << i;
      EXPECT_FALSE(got.records[i]["since"].asString().empty()) << i;
    }
  // In order: a number never goes back but to repeat what came before.
  long long highest = 0;
  for (const long long seq : got.seqs) {
    if (seq > highest) {
      EXPECT_EQ(seq, highest + 1) << "a gap before " << seq;
    }
    highest = std::max(highest, seq);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("got.refused")));
}

TEST_F(Webhook, AWrongSecretIsRefusedByTheReceiver) {
  write_file(Path("receiver-secret"), "another secret\n");
  PythonServer receiver("webhook_receiver.py",
                        {"--secret-file", Path("receiver-secret"), "--out", Path("got")});
  StartSimulator(kFilterTwice);
  auto controller = StartController(
      {"--notify", Target("http://127.0.0.1:" + std::to_string(receiver.port) + "/hook")});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(Path("got.refused")); }, 20s))
      << controller->standard_error();
  const std::string log = Stop(controller);
  EXPECT_NE(log.find("answered HTTP status 401"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(Path("got")));
  EXPECT_EQ(log.find("a webhook secret"), std::string::npos) << log;
}

// A receiver that takes the request and never answers holds the stop
// back a few seconds, not for the whole transfer's time limit.
TEST_F(Webhook, AReceiverThatNeverAnswersDoesNotHoldTheStop) {
  PythonServer receiver("webhook_receiver.py",
                        {"--secret-file", Path("secret"), "--out", Path("got"), "--hang"});
  StartSimulator(kFilterTwice);
  auto controller = StartController(
      {"--notify", Target("http://127.0.0.1:" + std::to_string(receiver.port) + "/hook")});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(Path("got.hung")); }, 20s))
      << controller->standard_error();
  ::kill(controller->pid(), SIGTERM);
  // The transfer's own limit is 30 s.
  EXPECT_EQ(controller->wait(25s), 0) << controller->standard_error();
}

struct TlsCase {
  const char* name;
  const char* ca;  // the authority the target trusts
  bool delivered;
  const char* logged;  // part of the controller's log
};

void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

class WebhookTls : public Webhook, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(WebhookTls, TheReceiversCertificateIsChecked) {
  make_certificates(dir_.path());
  PythonServer receiver("webhook_receiver.py",
                        {"--secret-file", Path("secret"), "--out", Path("got"), "--cert",
                         Path("server.crt"), "--key", Path("server.key")});
  ASSERT_NE(receiver.port, 0);
  StartSimulator(kFilterTwice);
  auto controller = StartController(
      {"--notify", Target("https://127.0.0.1:" + std::to_string(receiver.port) + "/hook",
                          std::string(R"(, "ca": ")") + Path(GetParam().ca) + "\"")});
  const std::string logged = GetParam().logged;
  ASSERT_TRUE(eventually(
      [&] { return controller->standard_error().find(logged) != std::string::npos; }, 20s))
      << controller->standard_error();
  if (GetParam().delivered) {
    ASSERT_TRUE(eventually([&] { return !received(Path("got")).events.empty(); }, 20s));
  }
  Stop(controller);
  EXPECT_EQ(std::filesystem::exists(Path("got")), GetParam().delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Authorities, WebhookTls,
    ::testing::Values(TlsCase{"TheReceiversAuthority", "ca.crt", true, "alarm raised"},
                      TlsCase{"AnotherAuthority", "other-ca.crt", false,
                              "SSL certificate problem"}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

}  // namespace
