// Alarms across a restart of the controller with its history: an alarm
// still active is not raised a second time, one that cleared while the
// controller was down is recorded as cleared.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/simulator/process.h"

namespace control_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kFilterClogged[] = "bit:8032=1";  // an alarm point of the sample rule file
constexpr char kFilterAlarmId[] = "0401002003";

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class AlarmRestart : public testing::Test {
 protected:
  AlarmRestart() {
    fs::create_directories(dir_.path() + "/ini/unicom");
    fs::copy_file(KIVREL_SOURCE_DIR "/examples/ini/unicom/kivrel.yaml",
                  dir_.path() + "/ini/unicom/kivrel.yaml");
  }

  // Two cycles against a unit whose filter alarm is on or off; returns the
  // controller's log.
  std::string Run(bool filter_clogged) {
    std::vector<std::string> sim = {KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0"};
    if (filter_clogged) sim.insert(sim.end(), {"--set", kFilterClogged});
    sim_test::Process unit(sim);
    const std::string where = unit.first_line(10s).value_or("");
    const sim_test::Finished run = sim_test::run_program(
        {KIVREL_HOST_PATH, "--tcp", where, "--cycles", "2", "--interval", "0", "--config",
         KIVREL_SOURCE_DIR "/examples/kivrel.json", "--history", "h.db"},
        30s, dir_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.err;
  }

  std::string AlarmHistory() {
    const sim_test::Finished shown =
        sim_test::run_program({KIVREL_HOST_PATH, "history", dir_.path() + "/h.db"});
    std::string alarms;
    for (std::size_t at = 0, end; (end = shown.out.find('\n', at)) != std::string::npos;
         at = end + 1)
      if (shown.out.find("  alarm ", at) < end) alarms += shown.out.substr(at, end - at + 1);
    // One alarm point only: the filter's.
    EXPECT_EQ(count_of(alarms, std::string(kFilterAlarmId) + " " + kFilterAlarmId),
              count_of(alarms, "\n"));
    return alarms;
  }

  sim_test::TemporaryDirectory dir_;
};

TEST_F(AlarmRestart, AnAlarmStillActiveIsNotRaisedAgain) {
  Run(true);
  const std::string log = Run(true);
  EXPECT_NE(log.find(std::string("alarm raised before the start, still active: ") + kFilterAlarmId),
            std::string::npos)
      << log;
  EXPECT_EQ(count_of(log, "alarm raised: "), 0) << log;
  const std::string alarms = AlarmHistory();
  EXPECT_EQ(count_of(alarms, "alarm raised: "), 1) << alarms;
  EXPECT_EQ(count_of(alarms, "\n"), 1) << alarms;
}

TEST_F(AlarmRestart, AnAlarmClearedWhileDownIsRecordedAsCleared) {
  Run(true);
  const std::string log = Run(false);
  EXPECT_NE(log.find(std::string("alarm cleared: ") + kFilterAlarmId), std::string::npos) << log;
  const std::string alarms = AlarmHistory();
  EXPECT_EQ(count_of(alarms, "alarm raised: "), 1) << alarms;
  EXPECT_EQ(count_of(alarms, "alarm cleared: "), 1) << alarms;
  // A third start finds nothing active.
  const std::string quiet = Run(false);
  EXPECT_EQ(quiet.find("still active"), std::string::npos) << quiet;
  EXPECT_EQ(count_of(AlarmHistory(), "\n"), 2);
}

}  // namespace
}  // namespace control_test
