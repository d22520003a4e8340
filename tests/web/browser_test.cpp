// The web page in a real browser: the controller polls the simulated unit
// with --http, headless chromium loads the overview and the unit page, the
// test reads what they show and keeps their screenshots.

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "controller/web/metrics.h"
#include "tests/simulator/process.h"
#include "tests/web/exposition.h"

namespace web_test {
namespace {

using namespace std::chrono_literals;
using sim_test::Finished;
using sim_test::Process;
using sim_test::TemporaryDirectory;

Json::Value parsed(const std::string& text) {
  Json::Value document;
  std::istringstream in(text);
  Json::parseFromStream(Json::CharReaderBuilder(), in, &document, nullptr);
  return document;
}

// kivrel-sim with the filter alarm (bit 8032) raised and the return-air
// temperature held at 24.5 °C, and the controller polling it every 30 s
// (so that one cycle's values hold through the test) with the web page on a
// free loopback port.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<Process>(std::vector<std::string>{
        KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0", "--set", "bit:8032=1", "--set", "reg:8005=245"});
    const std::string where = sim->first_line(10s).value_or("");
    ASSERT_FALSE(where.empty()) << sim->standard_error();
    std::filesystem::create_directories(directory.path() + "/ini/unicom");
    std::filesystem::copy(std::string(KIVREL_SOURCE_DIR) + "/examples/ini/unicom/kivrel.yaml",
                          directory.path() + "/ini/unicom/kivrel.yaml");
    host = std::make_unique<Process>(
        std::vector<std::string>{KIVREL_HOST_PATH, "--tcp", where, "--interval", "30",
                                 "--config", std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json",
                                 "--history", "history.db", "--http", "127.0.0.1:0"},
        directory.path());
    ASSERT_TRUE(WaitForFirstCycle()) << host->standard_error();
  }

  bool WaitForFirstCycle() {
    static const std::regex address(R"(web page on http://127\.0\.0\.1:(\d+)/)");
    for (int i = 0; i < 200; ++i) {
      std::smatch match;
      const std::string err = host->standard_error();
      if (port == 0 && std::regex_search(err, match, address)) port = std::stoi(match[1]);
      if (port != 0) {
        httplib::Client client("127.0.0.1", port);
        const auto units = client.Get("/api/units/1");
        if (units && units->status == 200 && parsed(units->body)["cycles_completed"].asInt() >= 1) {
          unit = parsed(units->body);
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // chromium headless on a page: its DOM after the page's scripts ran, and a
  // screenshot kept under the test run's folder.
  std::string Load(const std::string& path, const std::string& screenshot) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::vector<std::string> common{CHROMIUM_PATH, "--headless", "--disable-gpu", "--no-first-run",
                                    "--disable-background-networking", "--disable-component-update",
                                    "--disable-sync", "--virtual-time-budget=3000"};
    if (::geteuid() == 0) common.push_back("--no-sandbox");
    std::filesystem::create_directories(WEB_SCREENSHOT_DIR);
    TemporaryDirectory profile_a, profile_b;
    auto shot = common;
    shot.insert(shot.end(), {"--user-data-dir=" + profile_a.path(), "--window-size=1000,1800",
                             "--screenshot=" + std::string(WEB_SCREENSHOT_DIR) + "/" + screenshot, url});
    const Finished taken = sim_test::run_program(shot, 60s);
    EXPECT_EQ(taken.status, 0) << taken.err;
    auto dump = common;
    dump.insert(dump.end(), {"--user-data-dir=" + profile_b.path(), "--dump-dom", url});
    const Finished dumped = sim_test::run_program(dump, 60s);
    EXPECT_EQ(dumped.status, 0) << dumped.err;
    return dumped.out;
  }

  std::unique_ptr<Process> sim;
  TemporaryDirectory directory;
  std::unique_ptr<Process> host;
  int port = 0;
  Json::Value unit;  // /api/units/1 after the first cycle
};

bool is_png(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char head[8] = {};
  file.read(head, sizeof head);
  return file && std::string(head + 1, 3) == "PNG" && std::filesystem::file_size(path) > 10000;
}

TEST_F(Browser, TheUnitPageShowsItsValuesAndAlarmAndUpdatesItself) {
  ASSERT_EQ(unit["active_alarms"].size(), 1u) << unit.toStyledString();
  const std::string alarm = unit["active_alarms"][0]["name"].asString();
  const std::string dom = Load("/unit/1", "unit.png");
  EXPECT_NE(dom.find("24.5 °C"), std::string::npos) << dom;
  EXPECT_NE(dom.find(alarm), std::string::npos) << alarm;
  EXPECT_NE(dom.find("data-updated-cycle=\"1\""), std::string::npos) << "the page's own update";
  EXPECT_NE(dom.find("<polyline"), std::string::npos) << "the history plots";
  EXPECT_NE(dom.find("WenQuanYi Zen Hei"), std::string::npos);
  EXPECT_TRUE(is_png(std::string(WEB_SCREENSHOT_DIR) + "/unit.png"));
}

TEST_F(Browser, TheOverviewShowsEveryUnit) {
  const std::string dom = Load("/", "overview.png");
  EXPECT_NE(dom.find("href=\"/unit/1\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("24.5 °C"), std::string::npos);
  EXPECT_NE(dom.find(">online<"), std::string::npos);
  EXPECT_TRUE(is_png(std::string(WEB_SCREENSHOT_DIR) + "/overview.png"));
}

TEST_F(Browser, MetricsParseAndMatchTheSnapshot) {
  httplib::Client client("127.0.0.1", port);
  const auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(exposition_fault(metrics->body), std::nullopt) << metrics->body;
  EXPECT_EQ(sample_value(metrics->body, "kivrel_return_air_temperature_celsius", 1), 24.5);
  EXPECT_EQ(sample_value(metrics->body, "kivrel_active_alarms", 1), 1);
  int numbers = 0;
  for (const auto& value : unit["values"]) {
    if (!value["value"].isNumeric() || value["unit"].asString().empty()) continue;
    ++numbers;
    const std::string name =
        controller::web::measurement_name(value["label"].asString(), value["unit"].asString());
    const auto sampled = sample_value(metrics->body, name, 1);
    ASSERT_TRUE(sampled) << name;
    EXPECT_NEAR(*sampled, value["value"].asDouble(), 1e-6) << name;
  }
  EXPECT_GE(numbers, 4);
}

}  // namespace
}  // namespace web_test
