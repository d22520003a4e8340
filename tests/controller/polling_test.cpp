// End to end over Modbus TCP: kivrel-host and the plug-in against a scripted
// unit on 127.0.0.1.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "kivrel/link/register_map.h"
#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

// Snapshot members of registers 3501 and 3502, settings in tenths.
const std::string kReturnAirSetting = "参数设定回风温度设定值";
const std::string kSupplyAirSetting = "参数设定出风温度设定值";

TEST(ControllerPolling, ThreeCyclesLeaveTheRequestsSnapshotTraceAndHistory) {
  ScriptedServer server;
  server.SetRegister(3501, 230);
  server.SetRegister(3502, 245);
  WorkDir dir;
  const Finished run =
      run_program(dir, host_args(server, {"--cycles", "3", "--snapshot", "s.json", "--trace",
                                          "t.jsonl", "--history", "h.db", "--verbose"}));
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<ServedRequest> expected;
  for (int cycle = 0; cycle < 3; ++cycle) {
    const auto one = cycle_requests(1);
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(server.requests(), expected);

  Json::Value snapshot;
  ASSERT_TRUE(Json::Reader().parse(dir.Read("s.json"), snapshot)) << dir.Read("s.json");
  EXPECT_EQ(snapshot[kReturnAirSetting], Json::Value(23.0));
  EXPECT_EQ(snapshot[kSupplyAirSetting], Json::Value(24.5));

  const auto blocks = history_records(dir, "h.db", "block");
  ASSERT_EQ(blocks.size(), 3u);
  const std::size_t at = 2 * kivrel::link::reg(3502).offset;
  for (const auto& block : blocks) {
    EXPECT_EQ(block["length"], 558);
    EXPECT_EQ(block["data_id"], 5156);
    EXPECT_EQ(block["device_id"], 1);
    EXPECT_EQ(block["block"].asString().substr(at, 4), "f500");
  }
  EXPECT_NE(run.err.find("unit 1: cycle 3 done"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "") << "standard output carries nothing while polling";
}

// What the device prints is taken by the controller: a debug message of its
// unit for each line, the last one too, and nothing on standard output.
struct DeviceLinesCase {
  const char* name;
  const char* level;  // the option that sets it; empty: the default
  long long shown;    // the device's lines of each cycle shown
};

class DeviceLines : public testing::TestWithParam<DeviceLinesCase> {};

TEST_P(DeviceLines, AreDebugMessagesOfTheirUnit) {
  const DeviceLinesCase& c = GetParam();
  ScriptedServer server;
  WorkDir dir;
  std::vector<std::string> extra = {"--cycles", "2"};
  if (*c.level != '\0') extra.push_back(c.level);
  const Finished run = run_program(dir, host_args(server, extra));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(lines_with(run.err, " debug unit 1: device: rvSize is "),
            static_cast<std::size_t>(2 * c.shown))
      << run.err;
  EXPECT_EQ(run.err.find("rvSize") != std::string::npos, c.shown != 0) << run.err;
}

INSTANTIATE_TEST_SUITE_P(ControllerPolling, DeviceLines,
                         testing::Values(DeviceLinesCase{"Verbose", "--verbose", 1},
                                         DeviceLinesCase{"Default", "", 0},
                                         DeviceLinesCase{"Quiet", "--quiet", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControllerPolling, TraceShowsEachCallWhereItBegan) {
  ScriptedServer server;
  WorkDir dir;
  const Finished run = run_program(dir, host_args(server, {"--cycles", "1", "--trace", "t.jsonl"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Json::Value> trace = trace_of(dir, "t.jsonl");
  const std::vector<std::string> names = names_of(trace);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "SPModbus::InitSetting");
  EXPECT_EQ(std::count(names.begin(), names.end(), "RefreshStatus"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "process_payload"), 24);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SaveDeviceHistory"), 1);
  // The request RefreshStatus issued follows it; the last reply's record
  // comes before the hand-over it caused.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[1], "RefreshStatus");
  EXPECT_EQ(trace[1]["result"], 1);
  EXPECT_EQ(names[2], "modbus_read_bits");
  const auto last_reply = std::find(names.rbegin(), names.rend(), "process_payload");
  const auto handed_over = std::find(names.begin(), names.end(), "SendSP");
  EXPECT_LT(names.rend() - last_reply - 1, handed_over - names.begin());
  EXPECT_EQ(trace[static_cast<std::size_t>(names.rend() - last_reply - 1)]["result"], 0);
  // Each record has its local time, in the order the records were made.
  const std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  std::string earlier;
  for (const auto& record : trace) {
    const std::string time = record["time"].asString();
    EXPECT_TRUE(std::regex_match(time, local_time)) << time;
    EXPECT_LE(earlier, time);
    earlier = time;
  }
}

}  // namespace
}  // namespace controller_test
