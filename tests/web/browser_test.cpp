// The web page in a real browser: the controller polls the simulated unit
// with --http, headless chromium loads the overview and the unit page, the
// test reads what they show and keeps their screenshots.

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "controller/outputs/block_change.h"
#include "controller/outputs/history_sink.h"
#include "controller/web/metrics.h"
#include "controller/web/web_server.h"
#include "kivrel/link/data_block.h"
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

// chromium headless on a page: its DOM after the page's scripts ran, and a
// screenshot kept under the test run's folder.
std::string load_page(const std::string& url, const std::string& screenshot,
                      const std::string& window = "1000,1800") {
  std::vector<std::string> common{CHROMIUM_PATH,
                                  "--headless",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--virtual-time-budget=3000"};
  if (::geteuid() == 0) common.push_back("--no-sandbox");
  std::filesystem::create_directories(WEB_SCREENSHOT_DIR);
  TemporaryDirectory profile_a, profile_b;
  auto shot = common;
  shot.insert(shot.end(),
              {"--user-data-dir=" + profile_a.path(), "--window-size=" + window,
               "--screenshot=" + std::string(WEB_SCREENSHOT_DIR) + "/" + screenshot, url});
  const Finished taken = sim_test::run_program(shot, 60s);
  EXPECT_EQ(taken.status, 0) << taken.err;
  auto dump = common;
  dump.insert(dump.end(), {"--user-data-dir=" + profile_b.path(), "--dump-dom", url});
  const Finished dumped = sim_test::run_program(dump, 60s);
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  return dumped.out;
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
        std::vector<std::string>{KIVREL_HOST_PATH, "--tcp", where, "--interval", "30", "--config",
                                 std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json",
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

  std::string Load(const std::string& path, const std::string& screenshot,
                   const std::string& window = "1000,1800") {
    return load_page("http://127.0.0.1:" + std::to_string(port) + path, screenshot, window);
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
  EXPECT_NE(Load("/", "overview-phone.png", "400,900").find(">online<"), std::string::npos);
  EXPECT_TRUE(is_png(std::string(WEB_SCREENSHOT_DIR) + "/overview-phone.png"));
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

using boost::posix_time::minutes;
using boost::posix_time::seconds;
using controller::LocalTime;

const LocalTime kNow = boost::posix_time::time_from_string("2026-03-08 12:00:00");

void store(Kivrel_Data_t& data, kivrel::link::Point point, double value) {
  const auto word = static_cast<std::uint16_t>(std::lround(value * 10));
  std::memcpy(kivrel::link::bytes_of(data) + point.offset, &word, sizeof word);
}

// Unit 1's block at a time: temperatures and humidities that drift over the
// day and from cycle to cycle, steady set points.
std::string block_at(const LocalTime& time, long n) {
  Kivrel_Data_t data{};
  data.device_id = 1;
  const double hours = static_cast<double>((time - kNow).total_seconds()) / 3600;
  const double wave = std::sin(hours * 2 * M_PI / 24), ripple = std::sin(n * 0.37) * 0.3;
  using kivrel::link::reg;
  store(data, reg(8005), 24.0 + 1.5 * wave + ripple);
  store(data, reg(8003), 17.5 + 1.0 * wave - ripple);
  store(data, reg(8006), 48.0 + 6.0 * wave + ripple * 4);
  store(data, reg(8015), 60.0 + 4.0 * wave);
  store(data, reg(3501), 24.0);
  store(data, reg(3502), 18.0);
  store(data, reg(3504), 50.0);
  std::string block(reinterpret_cast<const char*>(&data), sizeof data);
  controller::expect_time_stamp(block, time);
  return block;
}

// The unit was offline in these spans, before now.
struct Offline {
  boost::posix_time::time_duration from, to;
};
const Offline kOffline[] = {{minutes(35), minutes(25)},
                            {boost::posix_time::hours(9), boost::posix_time::hours(6)},
                            {boost::posix_time::hours(4 * 24), boost::posix_time::hours(3 * 24)}};

bool offline_at(const LocalTime& time) {
  for (const auto& gap : kOffline)
    if (time > kNow - gap.from && time < kNow - gap.to) return true;
  return false;
}

// A week of unit 1 through the history sink: a cycle every 5 minutes, every
// minute in the last day, every 10 s in the last hour.
void write_week(const std::string& path) {
  controller::HistorySink history;
  history.Open(path);
  bool online = false;
  long n = 0;
  for (LocalTime time = kNow - boost::posix_time::hours(7 * 24); time <= kNow; ++n) {
    const bool now_online = !offline_at(time);
    if (now_online != online)
      history.OnCommunicationChanged({1, time, now_online, now_online ? "" : "timeout"});
    online = now_online;
    if (online) {
      const std::string block = block_at(time, n);
      controller::CycleCompleted cycle;
      cycle.device_id = 1;
      cycle.cycle = n;
      cycle.time = time;
      cycle.block = block;
      history.OnCycleCompleted(cycle);
    }
    const auto left = kNow - time;
    time += left > boost::posix_time::hours(24)  ? seconds(300)
            : left > boost::posix_time::hours(1) ? seconds(60)
                                                 : seconds(10);
  }
}

// The unit page of a week of history, served in process with the clock at
// the history's end.
class WeekOfHistory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory = new TemporaryDirectory;
    write_week(directory->path() + "/history.db");
  }
  static void TearDownTestSuite() { delete directory; }

  std::string Load(const std::string& span) {
    return load_page(server.url() + "unit/1?span=" + span, "history-" + span + ".png");
  }

  static TemporaryDirectory* directory;
  controller::StatusBoard board{{1}, kNow, true};
  controller::web::WebServer server{
      board, {}, directory->path() + "/history.db", [] { return kNow; }};
};
TemporaryDirectory* WeekOfHistory::directory = nullptr;

// The number of points of each polyline in a page.
std::vector<std::size_t> polyline_lengths(const std::string& dom) {
  static const std::regex polyline("<polyline[^>]* points=\"([^\"]*)\"");
  std::vector<std::size_t> lengths;
  for (std::sregex_iterator i(dom.begin(), dom.end(), polyline), end; i != end; ++i) {
    const std::string points = (*i)[1];
    lengths.push_back(static_cast<std::size_t>(std::count(points.begin(), points.end(), ',')));
  }
  return lengths;
}

// Each span holds one time the unit was offline that is longer than a few
// of its steps: each of the seven series is a line before it and a line
// after, of as many points as the span's steps there held cycles (a minute
// each in the hour, 12 minutes in the day, an hour in the week, 6 hours in
// the month).
struct SpanLines {
  const char* span;
  std::size_t shortest;
  std::size_t longest;
};
const SpanLines kSpanLines[] = {
    {"hour", 20, 25}, {"day", 10, 45}, {"week", 10, 45}, {"month", 8, 12}};

TEST_F(WeekOfHistory, EachSpanIsDrawnAsLinesBrokenWhereTheUnitWasOffline) {
  for (const SpanLines& c : kSpanLines) {
    const auto lengths = polyline_lengths(Load(c.span));
    ASSERT_EQ(lengths.size(), 14u) << c.span;
    EXPECT_GE(*std::min_element(lengths.begin(), lengths.end()), c.shortest) << c.span;
    EXPECT_GE(*std::max_element(lengths.begin(), lengths.end()), c.longest) << c.span;
  }
  // A year's steps of three days are longer than the week's gaps: one line each.
  EXPECT_EQ(polyline_lengths(Load("year")).size(), 7u);
}

}  // namespace
}  // namespace web_test
