// /metrics of a unit that goes offline and comes back, as a Prometheus
// server reads them: its values leave with the unit and come back with the
// next completed cycle, the time of its last completed cycle stays, and the
// text and an alert rule on it pass promtool.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/simulator/process.h"
#include "tests/web/exposition.h"

namespace web_test {
namespace {

using namespace std::chrono_literals;
using sim_test::Process;
using sim_test::TemporaryDirectory;

// The rules an operator writes on these metrics.
constexpr const char* kRules = R"yaml(groups:
  - name: kivrel
    rules:
      - alert: UnitStoppedReporting
        expr: time() - kivrel_last_cycle_timestamp_seconds > 60 or kivrel_unit_online == 0
        for: 2m
        labels:
          severity: critical
        annotations:
          summary: "Unit {{ $labels.device_id }} has completed no cycle for a minute"
      - alert: AlarmActive
        expr: kivrel_alarm_active == 1
        annotations:
          summary: "Unit {{ $labels.device_id }}: {{ $labels.name }} (level {{ $labels.level }})"
      - alert: ReturnAirTooWarm
        expr: kivrel_return_air_temperature_celsius > kivrel_return_air_temperature_set_point_celsius + 3
        for: 10m
)yaml";

class OfflineMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSimulator();
    std::filesystem::create_directories(directory.path() + "/ini/unicom");
    std::filesystem::copy(std::string(KIVREL_SOURCE_DIR) + "/examples/ini/unicom/kivrel.yaml",
                          directory.path() + "/ini/unicom/kivrel.yaml");
    host = std::make_unique<Process>(
        std::vector<std::string>{
            KIVREL_HOST_PATH, "--tcp", "127.0.0.1:" + std::to_string(reserved.port()), "--interval",
            "0.1", "--timeout", "0.2", "--offline-after", "1", "--config",
            std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json", "--http", "127.0.0.1:0"},
        directory.path());
  }

  void StartSimulator() {
    sim = std::make_unique<Process>(std::vector<std::string>{
        KIVREL_SIM_PATH, "--tcp", "127.0.0.1:" + std::to_string(reserved.port()), "--set",
        "reg:8005=245"});
    ASSERT_TRUE(sim->first_line(10s)) << sim->standard_error();
  }

  // /metrics once `done` holds of it; empty when it did not in time.
  template <typename Done>
  std::string MetricsWhen(Done done) {
    // The group catches the port the system picked for port 0.
    static const std::regex address(R"(web page on http://127\.0\.0\.1:(\d+)/)");
    // 300 rounds with a pause of 50 ms give at least 15 s before it gives up.
    for (int i = 0; i < 300; ++i) {
      std::smatch match;
      // A copy of the log is kept for the round because the match holds iterators into the string.
      const std::string err = host->standard_error();
      if (port == 0 && std::regex_search(err, match, address)) port = std::stoi(match[1]);
      if (port != 0) {
        httplib::Client client("127.0.0.1", port);
        const auto got = client.Get("/metrics");
        // The body that was checked is the one returned; a second request could already show
        // another state.
        if (got && got->status == 200 && done(got->body)) return got->body;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Members are destroyed from the last to the first, so the host goes before its directory, the
  // simulator and the port reservation.
  sim_test::ReservedPort reserved;
  std::unique_ptr<Process> sim;
  TemporaryDirectory directory;
  std::unique_ptr<Process> host;
  // 0 until the log has told the address; kept afterwards, so later calls skip the search.
  int port = 0;
};

bool online(const std::string& metrics) {
  return sample_value(metrics, "kivrel_unit_online", 1) == 1.0;
}
bool offline(const std::string& metrics) {
  return sample_value(metrics, "kivrel_unit_online", 1) == 0.0;
}
bool has_values(const std::string& metrics) {
  return sample_value(metrics, "kivrel_return_air_temperature_celsius", 1).has_value();
}

// promtool's verdict on a file: its exit status and what it said.
sim_test::Finished promtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PROMTOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return sim_test::run_program(argv, 30s);
}

TEST_F(OfflineMetrics, ValuesLeaveWithTheUnitAndComeBackWithItsNextCycle) {
  const std::string live =
      MetricsWhen([](const std::string& m) { return online(m) && has_values(m); });
  ASSERT_FALSE(live.empty()) << host->standard_error();
  EXPECT_EQ(sample_value(live, "kivrel_return_air_temperature_celsius", 1), 24.5);
  for (const char* name : {"kivrel_unit_on", "kivrel_operating_mode", "kivrel_compressor_on"})
    EXPECT_NE(live.find(std::string("\n") + name + "{device_id=\"1\""), std::string::npos) << name;

  sim.reset();
  const std::string stale = MetricsWhen(offline);
  ASSERT_FALSE(stale.empty()) << host->standard_error();
  EXPECT_EQ(exposition_fault(stale), std::nullopt) << stale;
  for (const char* name :
       {"kivrel_return_air_temperature_celsius", "kivrel_unit_on", "kivrel_operating_mode",
        "kivrel_compressor_on", "kivrel_compressor_state"})
    EXPECT_EQ(stale.find(std::string("\n") + name + "{device_id=\"1\""), std::string::npos)
        << name << " while offline:\n"
        << stale;
  for (const char* name : {"kivrel_cycles_completed_total", "kivrel_cycles_failed_total",
                           "kivrel_active_alarms", "kivrel_last_cycle_timestamp_seconds"})
    EXPECT_TRUE(sample_value(stale, name, 1)) << name << " while offline";
  const auto last = sample_value(stale, "kivrel_last_cycle_timestamp_seconds", 1);
  // Cycle times have whole seconds: the cycle that brings the unit back
  // comes in a later second than the last one before.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(sample_value(MetricsWhen(offline), "kivrel_last_cycle_timestamp_seconds", 1), last)
      << "it stays at the last completed cycle";

  StartSimulator();
  const std::string back =
      MetricsWhen([](const std::string& m) { return online(m) && has_values(m); });
  ASSERT_FALSE(back.empty()) << host->standard_error();
  EXPECT_GT(sample_value(back, "kivrel_last_cycle_timestamp_seconds", 1), last);

  const std::string rules = directory.path() + "/kivrel-rules.yml";
  std::ofstream(rules) << kRules;
  const auto checked = promtool({"check", "rules", rules});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  for (const auto& [name, text] :
       {std::pair<const char*, std::string>{"live", live}, {"offline", stale}}) {
    const std::string file = directory.path() + "/" + name + ".prom";
    std::ofstream(file) << text;
    const auto linted = sim_test::run_program(
        {"/bin/sh", "-c", std::string(PROMTOOL_PATH) + " check metrics < '" + file + "'"}, 30s);
    EXPECT_EQ(linted.status, 0) << name << ": " << linted.out << linted.err;
  }
}

}  // namespace
}  // namespace web_test
