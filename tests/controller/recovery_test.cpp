// A unit that refuses a request, does not answer it or drops the connection:
// the device hears of it through on_error, and polling starts over by itself.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <modbus/modbus.h>

#include <string>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

// The index counts the requests the server has received, from 0, so five are answered and the
// sixth meets the behaviour under test. A request sent again arrives with index 6 and is answered
// normally.
constexpr std::size_t kFailing = 5;

struct MisbehaviourCase {
  const char* name;
  Behaviour behaviour;  // of the request kFailing, once
  // Kept as text because it goes unchanged after --retries on the command line.
  const char* retries;
  bool abandons;  // else the request is sent again and answered
};

// GoogleTest finds this by its name and shows the case's name in a failure instead of the raw
// bytes of the struct.
void PrintTo(const MisbehaviourCase& c, std::ostream* out) { *out << c.name; }

class Misbehaving : public testing::TestWithParam<MisbehaviourCase> {};

TEST_P(Misbehaving, AbandonsTheCycleOrSendsTheRequestAgain) {
  const MisbehaviourCase& c = GetParam();
  ScriptedServer server([&c](std::size_t index, modbus_mapping_t&) {
    return index == kFailing ? c.behaviour : Behaviour::Answer;
  });
  WorkDir dir;
  const Finished run =
      run_program(dir, host_args(server, {"--cycles", "2", "--timeout", "0.3", "--retries",
                                          c.retries, "--trace", "t.jsonl", "--verbose"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t errors = c.abandons ? 1 : 0;
  EXPECT_EQ(calls_named(trace_of(dir, "t.jsonl"), "on_error").size(), errors);
  EXPECT_EQ(run.err.find("unit 1: device: SPModbus get error\n") != std::string::npos, c.abandons)
      << run.err;

  const auto requests = server.requests();
  const auto cycle = cycle_requests(1);
  std::vector<ServedRequest> expected(cycle.begin(), cycle.begin() + kFailing + 1);
  if (!c.abandons) {
    expected.insert(expected.end(), cycle.begin() + kFailing, cycle.end());
    expected.insert(expected.end(), cycle.begin(), cycle.end());
  } else {
    for (int again = 0; again < 2; ++again)
      expected.insert(expected.end(), cycle.begin(), cycle.end());
  }
  EXPECT_EQ(requests, expected);
}

// Refused has two retries left and still abandons the cycle: a refusal is an answer, and only a
// missing answer or a lost connection makes the host send again.
INSTANTIATE_TEST_SUITE_P(
    Failures, Misbehaving,
    testing::Values(MisbehaviourCase{"Refused", Behaviour::Refuse, "2", true},
                    MisbehaviourCase{"UnansweredWithoutRetries", Behaviour::Ignore, "0", true},
                    MisbehaviourCase{"DroppedWithoutRetries", Behaviour::Drop, "0", true},
                    MisbehaviourCase{"UnansweredSentAgain", Behaviour::Ignore, "2", false},
                    MisbehaviourCase{"DroppedSentAgain", Behaviour::Drop, "2", false}),
    [](const testing::TestParamInfo<MisbehaviourCase>& info) { return info.param.name; });

TEST(SilentUnit, GoesOfflineAndComesBackInTheHistoryTraceStatusAndLog) {
  ScriptedServer server([](std::size_t index, modbus_mapping_t&) {
    return index < 2 ? Behaviour::Ignore : Behaviour::Answer;
  });
  WorkDir dir;
  const Finished run = run_program(
      dir,
      host_args(server, {"--cycles", "1", "--timeout", "0.3", "--retries", "0", "--offline-after",
                         "2", "--history", "h.db", "--trace", "t.jsonl", "--status", "s.json"}));
  ASSERT_EQ(run.status, 0) << run.err;

  const auto events = history_records(dir, "h.db", "communication");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["state"], "offline");
  EXPECT_NE(events[0]["reason"].asString().find(" failed: "), std::string::npos);
  EXPECT_EQ(events[1]["state"], "online");
  EXPECT_EQ(events[1]["device_id"], 1);

  std::vector<std::string> traced;
  for (const auto& record : trace_of(dir, "t.jsonl"))
    if (record["event"] == "communication") traced.push_back(record["state"].asString());
  EXPECT_EQ(traced, (std::vector<std::string>{"offline", "online"}));

  Json::Value status;
  ASSERT_TRUE(Json::Reader().parse(dir.Read("s.json"), status)) << dir.Read("s.json");
  EXPECT_EQ(status[0]["state"], "online");
  EXPECT_EQ(status[0]["cycles_completed"], 1);
  EXPECT_EQ(status[0]["cycles_failed"], 2);
  EXPECT_TRUE(status[0]["last_error"].isString());

  EXPECT_NE(run.err.find("unit 1: offline after 2 failed cycles: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("unit 1: online again"), std::string::npos) << run.err;
  const Finished listing = run_program(dir, {KIVREL_HOST_PATH, "history", "h.db"});
  EXPECT_NE(listing.out.find("  device 1  offline: "), std::string::npos) << listing.out;
}

// A port of 127.0.0.1 on which nothing listens at the moment.
int unused_port() {
  // Port 0 lets the system pick a free port. The number is read before the placeholder is
  // destroyed on return, which closes the listener.
  const ScriptedServer placeholder({}, std::chrono::seconds(1));
  return placeholder.port();
}

TEST(UnitNotThereYet, PollingStartsOnceItListens) {
  const int port = unused_port();
  WorkDir dir;
  Running program(dir, {KIVREL_HOST_PATH, "--plugin", KIVREL_PLUGIN_PATH, "--tcp",
                        "127.0.0.1:" + std::to_string(port), "--interval", "0", "--timeout", "0.3",
                        "--cycles", "1"});
  ASSERT_TRUE(program.WaitForError("cannot connect", std::chrono::seconds(10)));
  ScriptedServer server({}, std::chrono::seconds(30), port);
  const Finished run = program.Wait(std::chrono::seconds(20));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(server.requests().size(), 24u);
}

}  // namespace
}  // namespace controller_test
