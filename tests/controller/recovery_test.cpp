// A unit that refuses a request, does not answer it or drops the connection:
// the device hears of it through on_error, and polling starts over by itself.

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <string>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

constexpr std::size_t kFailing = 5;

class Misbehaving : public testing::TestWithParam<Behaviour> {};

TEST_P(Misbehaving, OneFailureAbandonsTheCycleAndPollingResumes) {
  ScriptedServer server(
      [](std::size_t index, modbus_mapping_t&) {
        return index == kFailing ? GetParam() : Behaviour::Answer;
      });
  WorkDir dir;
  const Finished run = run_program(
      dir, host_args(server, {"--cycles", "2", "--timeout", "0.3", "--trace", "t.jsonl"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("SPModbus get error\n"), run.out.rfind("SPModbus get error\n"));
  EXPECT_NE(run.out.find("SPModbus get error\n"), std::string::npos) << run.out;
  EXPECT_EQ(calls_named(trace_of(dir, "t.jsonl"), "on_error").size(), 1u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), kFailing + 1 + 48);
  const auto cycle = cycle_requests(1);
  EXPECT_EQ(requests[kFailing], cycle[kFailing]);
  for (std::size_t i = 0; i < 48; ++i)
    EXPECT_EQ(requests[kFailing + 1 + i], cycle[i % 24]) << i;
}

INSTANTIATE_TEST_SUITE_P(Failures, Misbehaving,
                         testing::Values(Behaviour::Refuse, Behaviour::Ignore, Behaviour::Drop));

// A port of 127.0.0.1 on which nothing listens at the moment.
int unused_port() {
  const ScriptedServer placeholder({}, std::chrono::seconds(1));
  return placeholder.port();
}

TEST(UnitNotThereYet, PollingStartsOnceItListens) {
  const int port = unused_port();
  WorkDir dir;
  Running program(dir, {KIVREL_HOST_PATH, "--plugin", KIVREL_PLUGIN_PATH, "--tcp",
                        "127.0.0.1:" + std::to_string(port), "--interval", "0",
                        "--timeout", "0.3", "--cycles", "1"});
  ASSERT_TRUE(program.WaitForError("cannot connect", std::chrono::seconds(10)));
  ScriptedServer server({}, std::chrono::seconds(30), port);
  const Finished run = program.Wait(std::chrono::seconds(20));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(server.requests().size(), 24u);
}

}  // namespace
}  // namespace controller_test
