// Numbers and times in every output of a controller polling a unit served by
// pymodbus with chosen register values: each number the controller writes
// is the shortest form of what was served, the device's snapshot keeps its
// own digits, and each time a program reads is ISO 8601 with milliseconds
// and the right offset.

#include <httplib.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/shortest_number.h"
#include "tests/mqtt/broker.h"
#include "tests/web/exposition.h"

namespace {

using namespace std::chrono_literals;

// The registers served, in tenths, and what the outputs must show of each.
// The set points are single precision in the device's document (24.3 is
// 24.299999237060547 there), the measurements double.
struct Served {
  const char* label;   // the main value's label
  const char* metric;  // its series in /metrics
  int reg;
  // The register value as an integer ten times the reading: 251 stands for 25.1.
  int tenths;
  const char* text;  // the shortest form of the single-precision value
};

constexpr Served kServed[] = {
    // clang-format off
    {"Return-air temperature", "kivrel_return_air_temperature_celsius", 8005, 251, "25.1"},
    {"Return-air humidity", "kivrel_return_air_humidity_percent", 8006, 457, "45.7"},
    {"Supply-air temperature", "kivrel_supply_air_temperature_celsius", 8003, 183, "18.3"},
    {"Supply-air humidity", "kivrel_supply_air_humidity_percent", 8015, 621, "62.1"},
    {"Return-air temperature set point", "kivrel_return_air_temperature_set_point_celsius", 3501, 239, "23.9"},
    {"Supply-air temperature set point", "kivrel_supply_air_temperature_set_point_celsius", 3502, 243, "24.3"},
    {"Humidity set point", "kivrel_humidity_set_point_percent", 3504, 553, "55.3"},
    // clang-format on
};

// A text that does not parse fails the test but does not end it, and the caller goes on with
// whatever value the reader left.
Json::Value json_of(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << ": " << text;
  return value;
}

// Every number outside the strings of a JSON text, as written.
std::vector<std::string> numbers_in(const std::string& json) {
  std::vector<std::string> found;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = json.find_first_not_of("0123456789+-.eE", i);
      found.push_back(json.substr(i, end - i));
      i = end - 1;
    }
  }
  return found;
}

// Numbers not in their shortest form; a real keeps its ".0".
std::vector<std::string> not_shortest(const std::string& json) {
  std::vector<std::string> long_ones;
  for (std::string number : numbers_in(json)) {
    const std::string written = number;
    // Only an ending of exactly ".0" is forgiven: "21.0" is compared as "21", while "21.50" stays
    // whole and is reported because its shortest form is "21.5".
    if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0)
      number.resize(number.size() - 2);
    if (controller::shortest_text(std::strtod(number.c_str(), nullptr)) != number)
      long_ones.push_back(written);
  }
  return long_ones;
}

// The value of the main value `label` in a values list, as written.
std::string value_written(const std::string& json, const std::string& label) {
  // Matches the quoted label as a whole, so "Return-air temperature" does not hit "Return-air
  // temperature set point". The JSON must be written without spaces around the colon.
  const auto at = json.find("\"label\":\"" + label + "\"");
  // The empty result equals none of the served texts, so a missing label fails the comparison in
  // the test.
  if (at == std::string::npos) return "";
  // Takes the first value after the label, which relies on each object writing its label before
  // its value.
  const auto value = json.find("\"value\":", at);
  // Eight is the length of "value": with both quotes and the colon. The value is cut out as text,
  // not parsed, because parsing would lose the digits under test.
  const auto start = value + 8;
  return json.substr(start, json.find_first_of(",}", start) - start);
}

// The time of a program's output as seconds since 1970, or NaN when it is
// not ISO 8601 with milliseconds and an offset.
double iso_seconds(const std::string& text) {
  // The whole text has to match: three digits of milliseconds and a numeric offset with a colon
  // are required, so a time ending in Z gives NaN.
  static const std::regex iso(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})([+-])(\d{2}):(\d{2}))");
  std::smatch m;
  if (!std::regex_match(text, m, iso)) return NAN;
  std::tm fields{};
  // The tm structure counts years from 1900 and months from 0.
  fields.tm_year = std::stoi(m[1]) - 1900;
  fields.tm_mon = std::stoi(m[2]) - 1;
  fields.tm_mday = std::stoi(m[3]);
  fields.tm_hour = std::stoi(m[4]);
  fields.tm_min = std::stoi(m[5]);
  fields.tm_sec = std::stoi(m[6]);
  // The sign covers hours and minutes alike: -03:30 gives -(10800 + 1800) = -12600 seconds.
  const long offset = (m[8] == "-" ? -1 : 1) * (std::stol(m[9]) * 3600 + std::stol(m[10]) * 60);
  // timegm reads the fields as UTC whatever the machine's own zone, and taking the offset away
  // then gives the true instant: 12:00:00.250+02:00 becomes 10:00:00.250 UTC.
  return static_cast<double>(timegm(&fields) - offset) + std::stoi(m[7]) / 1000.0;
}

// A file that cannot be opened gives an empty text, which then fails in json_of or in the
// searches.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without a newline find returns npos and the whole text is the line.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class OutputForms : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.Start();
    std::filesystem::create_directories(dir_.path() + "/ini/unicom");
    std::filesystem::copy_file(std::string(KIVREL_SOURCE_DIR) + "/examples/ini/unicom/kivrel.yaml",
                               dir_.path() + "/ini/unicom/kivrel.yaml");
    std::vector<std::string> unit{PYTHON_PATH, PYMODBUS_UNIT_PATH, "tcp",
                                  std::to_string(modbus_port_)};
    for (const auto& served : kServed)
      unit.push_back(std::to_string(served.reg) + "=" + std::to_string(served.tenths));
    unit_ = std::make_unique<sim_test::Process>(unit);
    for (int i = 0; i < 200 && !sim_test::accepts_connections(modbus_port_); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sim_test::accepts_connections(modbus_port_)) << unit_->standard_error();
    consumer_ = std::make_unique<mqtt_test::Consumer>(broker_, "forms/#", "forms-watch");
    controller_ = std::make_unique<sim_test::Process>(
        std::vector<std::string>{KIVREL_HOST_PATH,
                                 "--tcp",
                                 "127.0.0.1:" + std::to_string(modbus_port_),
                                 "--interval",
                                 "0.5",
                                 "--config",
                                 std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json",
                                 "--history",
                                 "history.db",
                                 "--status",
                                 "status.json",
                                 "--snapshot",
                                 "snapshot.json",
                                 "--trace",
                                 "trace.jsonl",
                                 "--control",
                                 Socket(),
                                 "--http",
                                 "127.0.0.1:0",
                                 "--mqtt",
                                 broker_.open_url(),
                                 "--mqtt-prefix",
                                 "forms"},
        dir_.path());
    ASSERT_TRUE(WaitForCycles(2)) << controller_->standard_error();
  }

  std::string Socket() const { return dir_.path() + "/control.sock"; }

  bool WaitForCycles(int cycles) {
    static const std::regex address(R"(web page on http://127\.0\.0\.1:(\d+)/)");
    for (int i = 0; i < 400; ++i) {
      std::smatch match;
      const std::string err = controller_->standard_error();
      if (web_port_ == 0 && std::regex_search(err, match, address)) web_port_ = std::stoi(match[1]);
      if (web_port_ != 0 &&
          Json::Value(json_of(Get("/api/units/1")))["cycles_completed"].asInt() >= cycles)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Any failure, whether no connection or a status other than 200, becomes an empty JSON object,
  // so callers can parse the result either way. It needs web_port_, which WaitForCycles sets.
  std::string Get(const std::string& path) const {
    httplib::Client client("127.0.0.1", web_port_);
    const auto got = client.Get(path);
    return got && got->status == 200 ? got->body : "{}";
  }

  // Runs the same program as a short command in the controller's directory, so relative names such
  // as history.db mean the controller's files.
  sim_test::Finished Host(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{KIVREL_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return sim_test::run_program(argv, 20s, dir_.path());
  }

  // Asks for an orderly end and requires exit code 0. Whatever needs the live controller, such as
  // the socket or the web page, has to be fetched before this call.
  void StopController() {
    ::kill(controller_->pid(), SIGTERM);
    EXPECT_EQ(controller_->wait(20s), 0) << controller_->standard_error();
  }

  sim_test::TemporaryDirectory dir_;
  // Uses dir_ while being constructed, so it must stay declared after it.
  mqtt_test::Broker broker_{dir_.path()};
  int modbus_port_ = sim_test::free_port();
  int web_port_ = 0;
  std::unique_ptr<sim_test::Process> unit_;
  std::unique_ptr<mqtt_test::Consumer> consumer_;
  std::unique_ptr<sim_test::Process> controller_;
};

TEST_F(OutputForms, EveryNumberIsTheShortestFormOfWhatWasServed) {
  const std::string metrics = Get("/metrics");
  const std::string api = Get("/api/units");
  const auto ctl = Host({"ctl", "--socket", Socket(), "--json", "values"});
  ASSERT_EQ(ctl.status, 0) << ctl.err;
  const auto analog = consumer_->WaitForDistinct("forms/1/analog", 2, 20s);
  const std::string status = read_file(dir_.path() + "/status.json");
  const auto ctl_snapshot = Host({"ctl", "--socket", Socket(), "snapshot"});
  const auto ctl_snapshot_json = Host({"ctl", "--socket", Socket(), "--json", "snapshot"});
  StopController();
  const auto history = Host({"history", "history.db", "--json"});
  ASSERT_EQ(history.status, 0) << history.err;

  for (const auto& served : kServed) {
    EXPECT_EQ(web_test::sample_text(metrics, served.metric, 1), served.text) << served.metric;
    EXPECT_EQ(value_written(api, served.label), served.text) << "/api/units: " << served.label;
    EXPECT_EQ(value_written(ctl.out, served.label), served.text)
        << "ctl --json values: " << served.label;
  }
  struct Output {
    const char* name;
    std::string text;
  };
  std::string analog_texts;
  for (const auto& payload : analog) analog_texts += payload + "\n";
  const Output outputs[] = {{"/api/units", api},
                            {"ctl --json values", ctl.out},
                            {"status file", status},
                            {"history --json", history.out},
                            {"MQTT analog", analog_texts}};
  for (const auto& output : outputs) {
    EXPECT_FALSE(numbers_in(output.text).empty()) << output.name;
    EXPECT_EQ(not_shortest(output.text), std::vector<std::string>{})
        << output.name << ": " << output.text;
  }
  ASSERT_EQ(analog.size(), 2u);
  std::map<std::string, double> reported;
  for (const auto& payload : analog) {
    const Json::Value message = json_of(payload);
    reported[message["alarm_id"].asString()] = message["value"].asDouble();
  }
  EXPECT_EQ(reported["0401001001"], 25.1) << analog_texts;  // the return-air temperature
  EXPECT_EQ(reported["0401001002"], 45.7) << analog_texts;  // the return-air humidity

  // The device's own document keeps its 17 digits for the supply-air set
  // point: the snapshot file as the device wrote it, and ctl snapshot.
  const std::string snapshot = read_file(dir_.path() + "/snapshot.json");
  EXPECT_NE(snapshot.find("24.299999237060547"), std::string::npos) << snapshot;
  EXPECT_FALSE(std::regex_search(snapshot, std::regex(":24\\.3[,}]"))) << snapshot;
  for (const auto& printed : {ctl_snapshot, ctl_snapshot_json}) {
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_NE(printed.out.find("24.299999237060547"), std::string::npos) << printed.out;
  }
}

TEST_F(OutputForms, EveryTimeAProgramReadsIsIsoWithMillisecondsAndOffset) {
  struct Collected {
    std::string where;
    std::string time;
  };
  std::vector<Collected> times;
  const auto add = [&](const std::string& where, const Json::Value& time) {
    times.push_back({where, time.isString() ? time.asString() : time.toStyledString()});
  };
  const Json::Value status_file = json_of(read_file(dir_.path() + "/status.json"));
  add("status file since", status_file[0]["since"]);
  add("status file last_cycle", status_file[0]["last_cycle"]);
  const Json::Value api = json_of(Get("/api/units/1"));
  add("/api/units since", api["since"]);
  add("/api/units last_cycle", api["last_cycle"]);
  add("/api/units active alarm", api["active_alarms"][0]["since"]);
  add("/api/units alarm change", api["recent_alarm_changes"][0]["time"]);
  const Json::Value status_reply =
      json_of(Host({"ctl", "--socket", Socket(), "--json", "status"}).out);
  add("ctl --json status since", status_reply["units"][0]["since"]);
  add("ctl --json status last_cycle", status_reply["units"][0]["last_cycle"]);
  add("ctl --json values",
      json_of(Host({"ctl", "--socket", Socket(), "--json", "values"}).out)["time"]);
  add("values --json", json_of(Host({"values", "snapshot.json", "--json"}).out)["time"]);
  add("MQTT analog", json_of(consumer_->WaitForDistinct("forms/1/analog", 1, 20s).at(0))["time"]);
  add("MQTT status", json_of(mqtt_test::retained(broker_, "forms/1/status"))["time"]);
  add("MQTT state", json_of(mqtt_test::retained(broker_, "forms/1/state"))["time"]);
  add("MQTT controller", json_of(mqtt_test::retained(broker_, "forms/controller"))["time"]);
  add("trace", json_of(first_line(read_file(dir_.path() + "/trace.jsonl")))["time"]);
  StopController();
  const auto history = Host({"history", "history.db", "--json"});
  add("history --json", json_of(first_line(history.out))["time"]);
  add("log", Json::Value(first_line(controller_->standard_error()).substr(0, 29)));

  const double now = static_cast<double>(std::time(nullptr));
  for (const auto& collected : times) {
    const double seconds = iso_seconds(collected.time);
    EXPECT_FALSE(std::isnan(seconds)) << collected.where << ": " << collected.time;
    EXPECT_LT(std::fabs(seconds - now), 120)
        << collected.where << ": " << collected.time << " is not now, or its offset is wrong";
  }
}

}  // namespace
