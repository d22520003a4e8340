// Several lines polled in parallel, two units sharing one of them, with
// commands queued for every unit between its cycles and every output
// written: what the ThreadSanitizer build of these tests runs to find races
// between the pollers, the shared outputs and the command queues.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

constexpr int kCycles = 4;

std::string unit_entry(int device_id, const ScriptedServer& server, int slave) {
  return "{\"device_id\": " + std::to_string(device_id) +
         ", \"tcp\": \"127.0.0.1:" + std::to_string(server.port()) +
         "\", \"slave\": " + std::to_string(slave) + ", \"snapshot\": \"s" +
         std::to_string(device_id) + ".json\"}";
}

TEST(ParallelLines, PollEveryUnitAndPerformEveryCommandWithAllOutputs) {
  ScriptedServer shared;
  ScriptedServer second;
  ScriptedServer third;
  WorkDir dir;
  dir.Write("u.json", "[" + unit_entry(1, shared, 1) + ", " + unit_entry(2, shared, 2) + ", " +
                          unit_entry(3, second, 1) + ", " + unit_entry(4, third, 1) + "]");
  const Finished run = run_program(dir, {KIVREL_HOST_PATH,
                                         "--units",
                                         "u.json",
                                         "--cycles",
                                         std::to_string(kCycles),
                                         "--interval",
                                         "0",
                                         "--ioctl",
                                         "106:u16:25",
                                         "--ioctl",
                                         "off",
                                         "--ioctl",
                                         "500",
                                         "--ioctl",
                                         "801",
                                         "--history",
                                         "h.db",
                                         "--trace",
                                         "t.jsonl",
                                         "--status",
                                         "status.json"});
  ASSERT_EQ(run.status, 0) << run.err;

  std::map<int, int> writes_by_slave_on_shared;
  for (const auto& request : shared.requests())
    if (request.function == 6) writes_by_slave_on_shared[request.unit_id] += 1;
  EXPECT_EQ(writes_by_slave_on_shared, (std::map<int, int>{{1, 2}, {2, 2}}));
  for (ScriptedServer* alone : {&second, &third}) {
    int writes = 0;
    for (const auto& request : alone->requests()) writes += request.function == 6;
    EXPECT_EQ(writes, 2);
  }
  EXPECT_EQ(second.Register(3502), 250);
  EXPECT_EQ(history_records(dir, "h.db", "block").size(), 4u * kCycles) << run.err;
  // Code 801 also fetches each cycle's snapshot; the others are the commands.
  std::map<unsigned, std::vector<int>> commands;
  for (const auto& call : calls_named(trace_of(dir, "t.jsonl"), "DeviceIoControl"))
    if (const int code = call["args"][0].asInt(); code != 801)
      commands[call["unit"].asUInt()].push_back(code);
  const std::vector<int> given = {106, 102, 500};
  EXPECT_EQ(commands,
            (std::map<unsigned, std::vector<int>>{{1, given}, {2, given}, {3, given}, {4, given}}));
  for (const char* snapshot : {"s1.json", "s2.json", "s3.json", "s4.json", "status.json"})
    EXPECT_TRUE(dir.Has(snapshot)) << snapshot;
}

}  // namespace
}  // namespace controller_test
