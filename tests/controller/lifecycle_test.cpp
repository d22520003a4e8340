// Running until told to stop, and several units on several lines.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

// Runs the controller as a separate process in two ways: polling without a cycle limit until a
// signal ends it, and polling three units for two cycles each. The signal test compares the cycles
// reported on the error output with the blocks in the history. The units test compares the
// requests each server received with the expected sequence, which shows how units are ordered on a
// line.
class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsThePollingWithTheHistoryStored) {
  ScriptedServer server;
  WorkDir dir;
  Running program(dir, host_args(server, {"--history", "h.db", "--verbose"}));
  // Waiting for the second cycle makes sure that the signal arrives during polling and that there
  // is history to check.
  ASSERT_TRUE(program.WaitForError("unit 1: cycle 2 done", std::chrono::seconds(20)));
  program.Signal(GetParam());
  const Finished run = program.Wait(std::chrono::seconds(20));
  // Status 0 means the program handled the signal and exited by itself.
  EXPECT_EQ(run.status, 0) << run.err;
  std::size_t completed = 0;
  for (const auto& line : lines_of(run.err))
    completed += line.find(" done in ") != std::string::npos ? 1 : 0;
  // At least, not exactly: no reported cycle may be missing from the history, but a block may be
  // stored without its line having been printed.
  EXPECT_GE(history_records(dir, "h.db", "block").size(), completed) << run.err;
  EXPECT_GE(completed, 2u);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(SeveralUnits, ShareALineInTurnAndUseSeparateLinesInParallel) {
  ScriptedServer shared;
  ScriptedServer alone;
  alone.SetRegister(3502, 300);
  WorkDir dir;
  const std::string shared_line = "127.0.0.1:" + std::to_string(shared.port());
  dir.Write("u.json", "[{\"device_id\": 1, \"tcp\": \"" + shared_line +
                          "\", \"slave\": 1},"
                          " {\"device_id\": 2, \"tcp\": \"" +
                          shared_line +
                          "\", \"slave\": 2},"
                          " {\"device_id\": 3, \"tcp\": \"127.0.0.1:" +
                          std::to_string(alone.port()) +
                          "\", \"slave\": 7, \"snapshot\": \"s3.json\"}]");
  const Finished run = run_program(dir, {KIVREL_HOST_PATH, "--units", "u.json", "--cycles", "2",
                                         "--interval", "0", "--trace", "t.jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<ServedRequest> in_turn;
  for (int unit : {1, 2, 1, 2}) {
    const auto cycle = cycle_requests(unit);
    in_turn.insert(in_turn.end(), cycle.begin(), cycle.end());
  }
  EXPECT_EQ(shared.requests(), in_turn);
  std::vector<ServedRequest> own = cycle_requests(7);
  own.insert(own.end(), own.begin(), own.end());
  EXPECT_EQ(alone.requests(), own);
  EXPECT_TRUE(dir.Has("s3.json"));
  EXPECT_FALSE(dir.Has("s1.json"));

  std::size_t per_unit[4] = {};
  for (const auto& call : calls_named(trace_of(dir, "t.jsonl"), "RefreshStatus"))
    per_unit[call["unit"].asUInt()] += 1;
  EXPECT_EQ(per_unit[1], 2u);
  EXPECT_EQ(per_unit[2], 2u);
  EXPECT_EQ(per_unit[3], 2u);
}

}  // namespace
}  // namespace controller_test
