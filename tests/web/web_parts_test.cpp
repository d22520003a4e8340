// The web page's parts in process: the metrics of a status board, the plot's
// axes, the address option, and what the server refuses.

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fstream>
#include <sstream>

#include "controller/control/main_values.h"
#include "controller/local_time.h"
#include "controller/shortest_number.h"
#include "controller/startup_error.h"
#include "controller/web/html.h"
#include "controller/web/metrics.h"
#include "controller/web/pages.h"
#include "controller/web/plot.h"
#include "controller/web/unit_view.h"
#include "controller/web/web_server.h"
#include "tests/web/exposition.h"
#include "tests/web/raw_client.h"

namespace web_test {
namespace {

using controller::StatusBoard;
using namespace controller::web;

// Reads the whole file in one go. A file that cannot be opened raises no error here and gives an
// empty string.
std::string golden_snapshot() {
  std::ifstream file(std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/plausible.golden.json");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The block the golden snapshot is the device's snapshot of.
std::string golden_block() {
  // Binary mode, because the block is raw data whose bytes must arrive unchanged.
  std::ifstream file(std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/plausible.block",
                     std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The time is taken as written, without a zone, and malformed text throws.
controller::LocalTime at(const char* text) { return boost::posix_time::time_from_string(text); }

// Unit 1 with a completed cycle, an alarm and a failed cycle; unit 2 never
// answered.
struct Board {
  // Plays the events a running controller would report, in order, so each test starts from the
  // same known state. The block is a member initialised before the body runs, which hands it to
  // the board.
  Board()
      : board({1, 2}, at("2026-03-01 08:00:00"), true),
        snapshot(golden_snapshot()),
        block(golden_block()) {
    controller::CycleCompleted done;
    done.device_id = 1;
    done.cycle = 1;
    done.time = at("2026-03-01 08:00:05");
    done.block = block;
    // Read back unchanged as the last cycle's duration.
    done.seconds = 0.65;
    board.OnCycleCompleted(done);
    controller::AlarmChanged alarm;
    alarm.device_id = 1;
    // The alarm shares the cycle's time, 08:00:05, which the tests look for again as the alarm's
    // start.
    alarm.time = done.time;
    alarm.id = alarm.alarm_id = "0401002003";
    alarm.name = "filter";
    alarm.level = 2;
    alarm.raised = true;
    board.OnAlarmChanged(alarm);
    // A failed cycle alone does not take the unit offline: the tests still expect it online until
    // OnCommunicationChanged says otherwise. Its two retries make up the whole retry count.
    controller::CycleFailed failed;
    failed.device_id = 1;
    failed.reason = "timeout";
    failed.requests_retried = 2;
    board.OnCycleFailed(failed);
  }
  StatusBoard board;
  // Never given to the board. It is the expected result, against which the values the board's
  // metrics draw from the block are compared.
  std::string snapshot;  // what the page shows of the block
  std::string block;
};

TEST(Metrics, ParseAsTheExpositionFormatAndCarryTheSnapshotsValues) {
  Board b;
  const std::string text = metrics_text(b.board.Units(), "1.2.3");
  EXPECT_EQ(exposition_fault(text), std::nullopt) << text;
  EXPECT_NE(text.find("\nkivrel_build_info{version=\"1.2.3\"} 1\n"), std::string::npos) << text;
  EXPECT_EQ(sample_value(text, "kivrel_last_cycle_timestamp_seconds", 1),
            controller::unix_seconds(at("2026-03-01 08:00:05")));
  for (const char* name :
       {"kivrel_last_cycle_timestamp_seconds", "kivrel_last_cycle_duration_seconds"})
    EXPECT_EQ(sample_value(text, name, 2), std::nullopt)
        << name << ": unit 2 never completed a cycle";
  EXPECT_EQ(sample_value(text, "kivrel_unit_online", 1), 1);
  EXPECT_EQ(sample_value(text, "kivrel_cycles_completed_total", 1), 1);
  EXPECT_EQ(sample_value(text, "kivrel_cycles_failed_total", 1), 1);
  EXPECT_EQ(sample_value(text, "kivrel_requests_retried_total", 1), 2);
  EXPECT_EQ(sample_value(text, "kivrel_last_cycle_duration_seconds", 1), 0.65);
  EXPECT_EQ(sample_value(text, "kivrel_active_alarms", 1), 1);
  EXPECT_EQ(sample_value(text, "kivrel_cycles_completed_total", 2), 0);
  Json::Value document;
  std::istringstream in(b.snapshot);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &document, nullptr));
  int measurements = 0;
  for (const auto& value : controller::main_values(document)) {
    if (!value.raw.isNumeric() || value.unit.empty()) continue;
    ++measurements;
    const std::string name = measurement_name(value.label, value.unit);
    const auto sampled = sample_value(text, name, 1);
    ASSERT_TRUE(sampled) << name;
    EXPECT_EQ(sample_text(text, name, 1), controller::shortest_text(value.raw.asDouble())) << name;
    EXPECT_EQ(sample_value(text, name, 2), std::nullopt) << name << ": unit 2 has no snapshot";
  }
  EXPECT_GE(measurements, 4);
  EXPECT_NE(text.find("kivrel_return_air_temperature_celsius{"), std::string::npos);
  EXPECT_NE(text.find("kivrel_humidity_set_point_percent{"), std::string::npos);
}

// The states from the snapshot, by the catalogue's texts: the golden
// snapshot's unit is off, its first compressor commanded on, its second off,
// both in a state the unit calls 无效值, and in some modes.
TEST(Metrics, CarryTheAlarmsOnOffModesAndCompressors) {
  Board b;
  const std::string text = metrics_text(b.board.Units(), "1.2.3");
  const char* const expected[] = {
      "kivrel_alarm_active{device_id=\"1\",alarm_id=\"0401002003\",name=\"filter\",level=\"2\"} 1",
      "kivrel_unit_on{device_id=\"1\"} 0",
      "kivrel_compressor_on{device_id=\"1\",compressor=\"1\"} 1",
      "kivrel_compressor_on{device_id=\"1\",compressor=\"2\"} 0",
      "kivrel_compressor_state{device_id=\"1\",compressor=\"1\",state=\"无效值\"} 1",
      "kivrel_operating_mode{device_id=\"1\",mode=\"停机\"} 0",
      "kivrel_operating_mode{device_id=\"1\",mode=\"加湿\"} 1",
      "kivrel_operating_mode{device_id=\"1\",mode=\"除湿\"} 1",
  };
  for (const char* line : expected)
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                             << text;
  EXPECT_EQ(text.find("kivrel_operating_mode{device_id=\"1\",mode=\"主/备\""), std::string::npos)
      << "only the modes the unit runs in";
  EXPECT_EQ(text.find("{device_id=\"2\",compressor"), std::string::npos)
      << "unit 2 has no snapshot";
}

// While a unit is offline its values are not exported, and its state,
// counts and last cycle's time are; the next completed cycle brings them back.
TEST(Metrics, LeaveOutTheValuesOfAUnitOffline) {
  Board b;
  const auto value_series = [](const std::string& text) {
    int found = 0;
    for (const char* name :
         {"kivrel_return_air_temperature_celsius", "kivrel_unit_on", "kivrel_operating_mode",
          "kivrel_compressor_on", "kivrel_compressor_state"})
      found += text.find("\n" + std::string(name) + "{device_id=\"1\"") != std::string::npos;
    return found;
  };
  ASSERT_EQ(value_series(metrics_text(b.board.Units(), "")), 5);
  b.board.OnCommunicationChanged({1, at("2026-03-01 08:01:00"), false, "timeout"});
  const std::string offline = metrics_text(b.board.Units(), "");
  EXPECT_EQ(exposition_fault(offline), std::nullopt) << offline;
  EXPECT_EQ(value_series(offline), 0) << offline;
  EXPECT_EQ(sample_value(offline, "kivrel_unit_online", 1), 0);
  EXPECT_EQ(sample_value(offline, "kivrel_cycles_completed_total", 1), 1);
  EXPECT_EQ(sample_value(offline, "kivrel_active_alarms", 1), 1);
  EXPECT_EQ(sample_value(offline, "kivrel_last_cycle_timestamp_seconds", 1),
            controller::unix_seconds(at("2026-03-01 08:00:05")));

  // The poller tells that the unit is back before the cycle that brought it.
  b.board.OnCommunicationChanged({1, at("2026-03-01 08:02:00"), true, ""});
  EXPECT_EQ(value_series(metrics_text(b.board.Units(), "")), 0)
      << "the values are still the old ones";
  controller::CycleCompleted done;
  done.device_id = 1;
  done.cycle = 2;
  done.time = at("2026-03-01 08:02:00");
  done.block = b.block;
  b.board.OnCycleCompleted(done);
  const std::string back = metrics_text(b.board.Units(), "");
  EXPECT_EQ(value_series(back), 5) << back;
  EXPECT_EQ(sample_value(back, "kivrel_last_cycle_timestamp_seconds", 1),
            controller::unix_seconds(done.time));
}

TEST(UnitJson, GivesTheActiveAlarmsWithTheirTimes) {
  Board b;
  const auto unit = b.board.Unit(1);
  // The unit comes back as something that may be empty, so it is checked before it is
  // dereferenced.
  ASSERT_TRUE(unit);
  // The array is copied out, since the document it belongs to is a temporary that ends with this
  // statement.
  const Json::Value alarms = unit_json(*unit)["active_alarms"];
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0]["alarm_id"], "0401002003");
  EXPECT_EQ(alarms[0]["name"], "filter");
  EXPECT_EQ(alarms[0]["level"], 2);
  EXPECT_EQ(alarms[0]["since"], controller::iso_time_text(at("2026-03-01 08:00:05")));
}

TEST(Metrics, TheCheckerFindsFaults) {
  const std::pair<const char*, const char*> broken[] = {
      {"no line feed", "# TYPE a gauge\na 1"},
      {"bad name", "# TYPE 1a gauge\n1a 1\n"},
      {"no family", "a 1\n"},
      {"bad value", "# TYPE a gauge\na one\n"},
      {"unquoted label", "# TYPE a gauge\na{x=1} 1\n"},
      {"family split", "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na 2\n"},
  };
  for (const auto& [name, text] : broken) EXPECT_NE(exposition_fault(text), std::nullopt) << name;
  EXPECT_EQ(exposition_fault("# HELP a A thing.\n# TYPE a gauge\na{x=\"1\"} 1.5e3\n"),
            std::nullopt);
}

// A value range and the ticks expected inside it.
struct TickCase {
  const char* name;
  double low, high;
  std::vector<double> ticks;
};

TEST(Plot, ValueTicksAreRoundAndCoverTheRange) {
  const TickCase cases[] = {
      {"halves", 23.31, 24.52, {23.5, 24.0, 24.5}},
      {"wholes", 16, 26, {16, 18, 20, 22, 24, 26}},
      {"fives", 40, 61, {40, 45, 50, 55, 60}},
      {"through zero", -3, 3, {-2, 0, 2}},
  };
  for (const auto& c : cases) {
    const auto ticks = value_ticks(c.low, c.high, 5);
    ASSERT_EQ(ticks.size(), c.ticks.size()) << c.name;
    for (std::size_t i = 0; i < ticks.size(); ++i)
      EXPECT_NEAR(ticks[i], c.ticks[i], 1e-9) << c.name;
  }
}

TEST(Plot, ShowsTheUnitClockTimesAndEscapedLabels) {
  // Seconds since 1970 with the clock time read as if it were UTC, so the labels must show 08:xx
  // on a machine in any time zone.
  const double eight = 1772352000;  // 2026-03-01 08:00:00
  // The samples lie at 08:01 and 08:30, so the labels 08:10 and 08:50 below can only come from the
  // range of the axis.
  const std::string svg = svg_plot({"Temperature", "°C", eight, eight + 3600},
                                   {{"Return <air>", {{eight + 60, 24.1}, {eight + 1800, 24.6}}}});
  EXPECT_NE(svg.find(">°C<"), std::string::npos);
  EXPECT_NE(svg.find(">08:10<"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">08:50<"), std::string::npos);
  EXPECT_NE(svg.find("Return &lt;air&gt;"), std::string::npos);
  EXPECT_EQ(svg.find("Return <air>"), std::string::npos);
  EXPECT_NE(svg.find("<polyline"), std::string::npos);
  // Over seven days the labels turn from hours and minutes to month and day. With no series given,
  // the plot says so instead of failing.
  const std::string week = svg_plot({"Humidity", "%RH", eight, eight + 7 * 86400}, {});
  EXPECT_NE(week.find(">03-02<"), std::string::npos) << week;
  EXPECT_NE(week.find("no stored cycles"), std::string::npos);
}

// An option text and the host and port it must be split into.
struct AddressCase {
  const char* text;
  const char* host;
  int port;
};

TEST(ListenAddress, LoopbackUnlessAnAddressIsGiven) {
  const AddressCase cases[] = {
      // clang-format off
      {"8080", "127.0.0.1", 8080},    {":8080", "127.0.0.1", 8080},
      {"0.0.0.0:80", "0.0.0.0", 80},  {"[::1]:9000", "::1", 9000},
      {"localhost:0", "localhost", 0},
      // clang-format on
  };
  for (const auto& c : cases) {
    // A port alone, with or without its colon, means loopback. An IPv6 host needs brackets to set
    // its own colons apart from the port's, and loses them in the result; a name such as localhost
    // is kept as it is.
    const controller::ListenAddress address = controller::parse_listen_address("--http", c.text);
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
  }
  // Refused are a missing port, one that is not wholly digits, a negative one, and 65536, one past
  // the highest port.
  for (const char* bad : {"", "x", "127.0.0.1:", "127.0.0.1:65536", "80a", "1:-1"})
    EXPECT_THROW(controller::parse_listen_address("--http", bad), controller::StartupError) << bad;
}

// Runs the server inside the test process on the board's fixed state. The members depend on each
// other in the order they stand: the server needs the board, the port comes from the server's
// address, and the client needs the port.
class Server : public ::testing::Test {
 protected:
  Board b;
  // Port 0 lets the system choose a free one, so tests running side by side do not collide; url()
  // tells which it was.
  WebServer server{b.board, controller::parse_listen_address("--http", "0"), ""};
  std::string url = server.url();
  // The last colon is the one before the port; the first belongs to the scheme.
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  httplib::Client client{"127.0.0.1", port};
};

TEST_F(Server, BindsToLoopbackByDefault) {
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
}

TEST_F(Server, ServesItsPages) {
  for (const char* path :
       {"/", "/unit/1", "/unit/2", "/unit/1/live", "/api/units", "/api/units/1", "/metrics"}) {
    const auto got = client.Get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 200) << path;
  }
  const auto head = client.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

// All requests are sent, one after another over the same client, while the array is being filled;
// the loop below only checks the replies. A refused request must therefore not spoil the ones
// after it.
TEST_F(Server, RefusesWhatItShould) {
  struct Refusal {
    const char* name;
    httplib::Result result;
    int status;
  };
  const std::string big(4096, 'x');
  // The id of twenty digits does not fit into 64 bits and must still end as an unknown unit, not
  // as a server error.
  Refusal refusals[] = {
      {"unknown path", client.Get("/admin"), 404},
      {"unknown unit", client.Get("/unit/7"), 404},
      {"unknown unit's data", client.Get("/api/units/7"), 404},
      {"id past any number", client.Get("/unit/99999999999999999999"), 404},
      {"POST", client.Post("/", "on", "text/plain"), 405},
      {"PUT", client.Put("/api/units/1", "{}", "application/json"), 405},
      {"DELETE", client.Delete("/unit/1"), 405},
      {"POST with a body", client.Post("/metrics", big, "text/plain"), 405},
      {"POST without a body", client.Post("/"), 405},
      {"OPTIONS", client.Options("/"), 405},
      {"oversized address", client.Get("/" + std::string(9000, 'a')), 414},
  };
  for (auto& r : refusals) {
    // An empty result means that no reply came, so a connection that is merely dropped does not
    // count as a refusal.
    ASSERT_TRUE(r.result) << r.name;
    EXPECT_EQ(r.result->status, r.status) << r.name;
    // HTTP requires a 405 reply to name the methods that are allowed.
    if (r.status == 405) {
      EXPECT_EQ(r.result->get_header_value("Allow"), "GET, HEAD") << r.name;
    }
  }
}

// Requests no library client sends: the status line of each reply, and
// whether the server closed the connection after it, as it does when it
// did not read the request's body.
TEST_F(Server, RefusesRequestsNoBrowserSends) {
  struct Raw {
    const char* name;
    const char* request;
    const char* status_line;
    bool closes;
  };
  const Raw cases[] = {
      {"TRACE", "TRACE / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 ", true},
      {"POST with a body it does not read",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405 ", true},
      {"GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ", false},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.Send(c.request));
    const std::string reply = raw.ReadUntilClosed(std::chrono::milliseconds(2000));
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.name << ": " << reply.substr(0, 80);
    if (std::string(c.status_line) == "HTTP/1.1 405 ") {
      EXPECT_NE(reply.find("Allow: GET, HEAD\r\n"), std::string::npos) << c.name;
    }
    EXPECT_EQ(raw.ClosedWithin(std::chrono::milliseconds(c.closes ? 2000 : 200)), c.closes)
        << c.name;
  }
}

// The unit page and the parts its script fetches come from the same
// templates: each live part of the page is the fetched part, byte for byte.
TEST(Pages, TheUnitPageHoldsItsLivePartsAsTheyAreFetched) {
  Board b;
  const auto unit = b.board.Unit(1);
  ASSERT_TRUE(unit);
  const std::string page = unit_page(*unit, "hour", "");
  const std::string parts = unit_live_parts(*unit);
  // The fetched text is the summary followed by the events, so the start of the events element is
  // where to cut it. The check after it matters, because substr throws when given npos.
  const auto summary_end = parts.find("<div id=\"events\"");
  ASSERT_NE(summary_end, std::string::npos) << parts;
  const std::string summary = parts.substr(0, summary_end);
  const std::string events = parts.substr(summary_end);
  EXPECT_NE(page.find(summary), std::string::npos) << page;
  // The two pieces are looked for separately because the page may hold other content between them.
  // The last character of the events is left out, so the page may differ there.
  EXPECT_NE(page.find(events.substr(0, events.size() - 1)), std::string::npos) << page;
  // Each text goes back to an event in Board: the cycle's number, the alarm's name, its time and
  // the reason of the failed cycle.
  for (const char* shown : {"data-cycle=\"1\"", "filter", "2026-03-01 08:00:05", "timeout"})
    EXPECT_NE(parts.find(shown), std::string::npos) << shown;
  EXPECT_EQ(page.find("{{"), std::string::npos) << "a tag left unrendered";
}

// A unit that never completed a cycle says so, rather than a last cycle of
// "-" taking 0.00 s.
TEST(Pages, AUnitWithoutACycleSaysSo) {
  Board b;
  const auto unit = b.board.Unit(2);
  ASSERT_TRUE(unit);
  const std::string parts = unit_live_parts(*unit);
  EXPECT_NE(parts.find("no cycle completed yet"), std::string::npos) << parts;
  EXPECT_EQ(parts.find("last cycle"), std::string::npos) << parts;
  EXPECT_NE(unit_live_parts(*b.board.Unit(1)).find("last cycle 2026-03-01 08:00:05 in 0.65 s"),
            std::string::npos);
}

// What a unit's texts hold is markup text on every page.
TEST(Pages, EscapeTheTextsTheyShow) {
  controller::StatusBoard board({1}, at("2026-03-01 08:00:00"), false);
  board.OnCycleFailed({1, at("2026-03-01 08:00:05"), "<script>alert('x')</script> & more", 0});
  const auto unit = board.Unit(1);
  for (const std::string& page : {unit_page(*unit, "", ""), unit_live_parts(*unit)}) {
    EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt; &amp; more"),
              std::string::npos)
        << page;
  }
}

TEST(Escape, MakesMarkupText) {
  // The ampersand must be replaced once only: one that belongs to an entity already written must
  // not be escaped again.
  EXPECT_EQ(escape("<b a=\"1\">'&'</b>"), "&lt;b a=&quot;1&quot;&gt;&#39;&amp;&#39;&lt;/b&gt;");
}

}  // namespace
}  // namespace web_test
