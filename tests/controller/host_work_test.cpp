// The host's own work: alarm state from the boolean checks, and the host
// tables that the configuration's "hostSetting" fills before InitSetting.

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <string>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

// The first alarm point, from bit 8017.
const std::string kFirstPoint = "室内机组状态电源故障/A路电源故障";

TEST(HostAlarms, ABitThatComesAndGoesRaisesAndClearsItsAlarm) {
  ScriptedServer server([](std::size_t index, modbus_mapping_t& map) {
    if (index == 0) map.tab_bits[8017] = 1;
    if (index == 24) map.tab_bits[8017] = 0;
    return Behaviour::Answer;
  });
  WorkDir dir;
  // Rule mode 0 reports every point but one under the alarm id 12017.
  dir.Write("c.json", "{\"appSetting\": {\"b_mode\": 0}}");
  const Finished run =
      run_program(dir, host_args(server, {"--cycles", "2", "--config", "c.json", "--history",
                                          "h.db", "--trace", "t.jsonl", "--verbose"}));
  ASSERT_EQ(run.status, 0) << run.err;

  const auto changes = history_records(dir, "h.db", "alarm");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["state"], "raised");
  EXPECT_EQ(changes[1]["state"], "cleared");
  for (const auto& change : changes) {
    EXPECT_EQ(change["alarm_id"], "12017");
    EXPECT_EQ(change["name"], kFirstPoint);
    EXPECT_EQ(change["level"], 2);
  }
  const auto batches = calls_named(trace_of(dir, "t.jsonl"), "DoBatchCheckThreshold");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]["result"], true);
  EXPECT_EQ(batches[1]["result"], false);
  EXPECT_NE(run.err.find("unit 1: alarm raised: 12017 " + kFirstPoint), std::string::npos);
  EXPECT_NE(run.err.find("unit 1: cycle 1 done in"), std::string::npos);
  EXPECT_NE(run.err.find(" s, 1 active alarms"), std::string::npos) << run.err;
}

TEST(HostSetting, FillsTheHostTablesBeforeTheDeviceReadsThem) {
  WorkDir dir;
  dir.Write(
      "c.json",
      "{\"appSetting\": {\"b_mode\": 3},"
      " \"thresholdSetting\": {\"0401001001\": {\"NMAlarmID\": \"a\", \"ID\": \"b\","
      " \"SignalNumber\": \"c\"}},"
      " \"hostSetting\": {\"level\": {\"0401001001\": 2}, \"value\": {\"0401001001\": 30.5}}}");
  ScriptedServer server;
  const Finished run =
      run_program(dir, host_args(server, {"--config", "c.json", "--cycles", "1", "--verbose"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("unit 1: device: mobile:0401001001:a;b;c; level:2 value:30.5\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace controller_test
