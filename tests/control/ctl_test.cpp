// kivrel-host ctl against a running controller that polls the simulated unit
// over Modbus TCP: each command by name changes its register on the unit and
// prints its outcome; refusals, a silent unit, a unit that answers
// otherwise, several clients, bad clients and strangers.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/control/control_connection.h"
#include "controller/input_text.h"
#include "controller/json_line.h"
#include "kivrel/snapshot/catalogue.h"
#include "tests/simulator/modbus_client.h"
#include "tests/simulator/process.h"

namespace control_test {
namespace {

using namespace std::chrono_literals;
using sim_test::Finished;
using sim_test::Process;
namespace fs = std::filesystem;

constexpr int kOnOff = 3509;
// Holds tenths of a degree: 22.5 is written as 225.
constexpr int kSupplySetPoint = 3502;

// Takes the wording from the catalogue instead of repeating it here: the row's first text stands
// for 0 and the second for 1. The address must be that of a bit with a row, such as 8001.
std::string bit_text(int address, bool value) {
  const char* text = nullptr;
  kivrel::snapshot::for_each_row([&](const kivrel::snapshot::Row& row) {
    if (row.source.space == kivrel::link::Space::Bit &&
        row.source.offset == kivrel::link::bit(address).offset)
      text = value ? row.texts.second : row.texts.first;
  });
  return text;
}

// A text that cannot be parsed is not reported here; callers notice it by the members they then
// miss.
Json::Value json_of(const std::string& text) {
  Json::Value value;
  std::string reason;
  controller::parse_json(text, value, reason);
  return value;
}

// A simulated unit on a free port and a controller polling it every 0.2 s
// with its control socket, history and trace in a fresh directory.
class Site {
 public:
  explicit Site(std::vector<std::string> sim_options = {},
                std::vector<std::string> host_options = {}) {
    fs::create_directories(dir_.path() + "/ini/unicom");
    fs::copy_file(KIVREL_SOURCE_DIR "/examples/ini/unicom/kivrel.yaml",
                  dir_.path() + "/ini/unicom/kivrel.yaml");
    sim_options.insert(sim_options.begin(), {KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0"});
    sim_ = std::make_unique<Process>(sim_options);
    where_ = sim_->first_line(10s).value_or("");
    std::vector<std::string> host = {KIVREL_HOST_PATH,
                                     "--tcp",
                                     where_,
                                     "--interval",
                                     "0.2",
                                     "--timeout",
                                     "0.3",
                                     "--config",
                                     KIVREL_SOURCE_DIR "/examples/kivrel.json",
                                     "--control",
                                     socket(),
                                     "--history",
                                     "h.db",
                                     "--trace",
                                     "t.jsonl"};
    host.insert(host.end(), host_options.begin(), host_options.end());
    host_ = std::make_unique<Process>(host, dir_.path());
  }

  std::string socket() const { return dir_.path() + "/control.sock"; }
  std::string At(const std::string& name) const { return dir_.path() + "/" + name; }
  Process& sim() { return *sim_; }
  Process& host() { return *host_; }

  Finished Ctl(std::vector<std::string> args) const {
    // The socket option goes in front of the test's words, which can therefore hold options before
    // or after the command, as in "--json status" and "values --json".
    args.insert(args.begin(), {KIVREL_HOST_PATH, "ctl", "--socket", socket()});
    return sim_test::run_program(args, 30s);
  }

  // The unit's status once it has completed `cycles` cycles since this call
  // and is in the given state; null when that did not come in time.
  Json::Value StatusAfter(long long cycles, bool online = true) const {
    // The count at the first readable status is the starting point. If that is 5, a call for 1
    // cycle returns at 6 or later, provided the online state fits as well. With 0 cycles the state
    // alone decides.
    long long first = -1;
    // 400 pauses of 25 ms make 10 s, and the ctl runs add to that.
    for (int i = 0; i < 400; ++i) {
      const Json::Value unit = json_of(Ctl({"--json", "status"}).out)["units"][0];
      // While the controller is still starting, ctl has no status to print, so this is no object
      // and the loop tries again.
      if (unit.isObject()) {
        const long long done = unit["cycles"].asInt64();
        if (first < 0) first = done;
        if (done - first >= cycles && unit["online"].asBool() == online) return unit;
      }
      std::this_thread::sleep_for(25ms);
    }
    return Json::Value();
  }

  int Register(int address) const {
    const auto client = sim_test::tcp_client(where_.substr(where_.rfind(':') + 1));
    std::uint16_t word = 0;
    if (!client || modbus_read_registers(client.get(), address, 1, &word) != 1) return -1;
    return word;
  }

  std::string Trace() const { return sim_test::read_file(At("t.jsonl")); }

 private:
  // Members are destroyed in reverse order: the controller goes before the unit it polls, and the
  // directory with their files goes last.
  sim_test::TemporaryDirectory dir_;
  std::unique_ptr<Process> sim_;
  std::string where_;
  std::unique_ptr<Process> host_;
};

struct NamedCase {
  const char* name;
  std::vector<std::string> sim_options;
  std::vector<std::string> command;
  std::vector<std::pair<int, int>> registers;  // as the unit holds them afterwards
};

void PrintTo(const NamedCase& c, std::ostream* out) { *out << c.name; }

class NamedCommand : public testing::TestWithParam<NamedCase> {};

TEST_P(NamedCommand, ChangesTheUnitAndIsAcknowledged) {
  const NamedCase& c = GetParam();
  Site site(c.sim_options);
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  const Finished done = site.Ctl(c.command);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "acknowledged\n");
  for (const auto& [address, value] : c.registers)
    EXPECT_EQ(site.Register(address), value) << address;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NamedCommand,
    testing::Values(NamedCase{"On", {"--set", "reg:3509=0"}, {"on"}, {{kOnOff, 1}}},
                    NamedCase{"Off", {}, {"off"}, {{kOnOff, 0}}},
                    NamedCase{"SupplyTemp", {}, {"supply-temp", "22.5"}, {{kSupplySetPoint, 225}}},
                    NamedCase{"Humidity", {}, {"humidity", "45.5"}, {{3504, 455}}},
                    NamedCase{"WriteOne", {}, {"write", "3502", "240"}, {{kSupplySetPoint, 240}}},
                    NamedCase{
                        "WriteSeveral", {}, {"write", "3503", "7", "8"}, {{3503, 7}, {3504, 8}}},
                    NamedCase{"Raw", {}, {"raw", "206", "u16:3502,230"}, {{kSupplySetPoint, 230}}}),
    [](const testing::TestParamInfo<NamedCase>& info) { return info.param.name; });

TEST(Ctl, OffIsShownByStatusAndValues) {
  Site site;
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  ASSERT_EQ(site.Ctl({"off"}).out, "acknowledged\n");
  // The acknowledgement can come before the next poll. A further cycle gives the snapshot time to
  // show the unit as it is after the write.
  ASSERT_FALSE(site.StatusAfter(1).isNull());
  const Finished values = site.Ctl({"values"});
  EXPECT_EQ(values.status, 0) << values.err;
  EXPECT_NE(values.out.find("  On/off  "), std::string::npos) << values.out;
  // The newline ties the text to the end of a line.
  EXPECT_NE(values.out.find(bit_text(8001, false) + "\n"), std::string::npos) << values.out;
  const Json::Value json = json_of(site.Ctl({"values", "--json"}).out);
  // The on/off bit is the first row of the list, hence index 0.
  EXPECT_EQ(json["values"][0]["value"], bit_text(8001, false)) << controller::json_line(json);
  const Finished status = site.Ctl({"status"});
  EXPECT_EQ(status.status, 0);
  // rfind with position 0 can match at the start alone, so this asks whether the output begins
  // with the text.
  EXPECT_EQ(status.out.rfind("unit 1: online since ", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("active alarms: none"), std::string::npos) << status.out;
  // Reads the history file while the controller that writes it is still running.
  const Finished history = sim_test::run_program({KIVREL_HOST_PATH, "history", site.At("h.db")});
  EXPECT_NE(history.out.find("  device 1  command \"off\": acknowledged\n"), std::string::npos)
      << history.out;
  // JSON members are written sorted by name, so these three stand side by side and one search
  // covers them.
  EXPECT_NE(site.Trace().find(R"("command":"off","event":"command","outcome":"acknowledged")"),
            std::string::npos);
}

TEST(Ctl, ShowsActiveAlarmsAndTheSnapshotAsReadableText) {
  Site site({"--set", "bit:8032=1"});  // the filter alarm of the sample rule file
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  const Finished alarms = site.Ctl({"alarms"});
  EXPECT_EQ(alarms.status, 0);
  // Fixes the layout from the first character on: the unit, the number of alarms, then one line
  // for the alarm with its id first.
  EXPECT_EQ(alarms.out.rfind("unit 1\n  active alarms: 1\n    0401002003 ", 0), 0u) << alarms.out;
  EXPECT_NE(alarms.out.find(", level 2, since "), std::string::npos) << alarms.out;
  const Json::Value status = json_of(site.Ctl({"status", "--json"}).out);
  EXPECT_EQ(status["units"][0]["alarms"][0]["alarm_id"], "0401002003");
  const std::string since = status["units"][0]["alarms"][0]["since"].asString();
  // A date and time such as 2024-01-31T08:15:00 has 19 characters, with the T at index 10.
  EXPECT_TRUE(since.size() >= 19 && since[10] == 'T') << "an ISO time: " << since;
  const Finished snapshot = site.Ctl({"snapshot"});
  EXPECT_EQ(snapshot.status, 0);
  EXPECT_EQ(snapshot.out.find("\\u"), std::string::npos);
  const Json::Value document = json_of(snapshot.out);
  EXPECT_TRUE(document["AlertArray"].isObject());
  // The readable form and the --json form must hold equally many members at the top level.
  EXPECT_EQ(document.size(), json_of(site.Ctl({"snapshot", "--json"}).out).size());
}

TEST(Ctl, RefusesASetPointOutOfRangeWithNothingSent) {
  Site site;
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  const int before = site.Register(kSupplySetPoint);
  const Finished refused = site.Ctl({"supply-temp", "55"});
  // In these tests ctl exits with 2 when the request itself is turned down, with 1 when it was
  // valid but the command did not succeed, and with 0 when it was acknowledged.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "kivrel-host ctl: supply-temp: 55 is outside 5 to 50 °C\n");
  // Two cycles, because the first to complete may have begun before the refusal.
  ASSERT_FALSE(site.StatusAfter(2).isNull());
  EXPECT_EQ(site.Register(kSupplySetPoint), before);
  // Commands that are sent leave an event in the trace, as the test of "off" shows, so its absence
  // confirms the unchanged register.
  EXPECT_EQ(site.Trace().find("\"event\":\"command\""), std::string::npos);
}

TEST(Ctl, SaysWhenTheUnitAnswersOtherwise) {
  // The simulator answers a write of register 3509 with 7, while "off" writes 0. The controller
  // has to compare the echoed value with the one it sent.
  Site site({"--answer-write", "reg:3509=7"});
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  const Finished done = site.Ctl({"off"});
  EXPECT_EQ(done.status, 1);
  // An outcome goes to standard output even when it is a failure; standard error is for refused
  // requests and connection trouble.
  EXPECT_EQ(done.out, "the unit answered 7, not 0\n");
}

TEST(Ctl, SaysWhenTheUnitRefuses) {
  Site site;
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  // The simulator does not accept a write to this register. Its refusal must be told apart from
  // silence and from a different answer.
  const Finished done = site.Ctl({"write", "3515", "1"});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "refused by the device\n");
}

TEST(Ctl, SaysWhenASilentUnitGivesNoAcknowledgement) {
  // The high --offline-after keeps the unit counted as online after it falls silent. Otherwise the
  // command might not be sent at all, and the outcome would be the one of the offline test below.
  Site site({}, {"--offline-after", "1000"});
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  ::kill(site.sim().pid(), SIGUSR1);
  const Finished done = site.Ctl({"off"});
  EXPECT_EQ(done.status, 1);
  // The 0.3 s is the --timeout that Site gives the controller.
  EXPECT_EQ(done.out, "no acknowledgement within 0.3 s\n");
}

TEST(Ctl, SendsNothingToAnOfflineUnit) {
  // The opposite of the test above: with 1 the silent unit is soon held to be offline, and the
  // command is then not sent.
  Site site({}, {"--offline-after", "1"});
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  ::kill(site.sim().pid(), SIGUSR1);
  // Waits for the state alone, with no further cycles asked for; without it the command could go
  // out before the silence is noticed.
  ASSERT_FALSE(site.StatusAfter(0, false).isNull());
  const Finished done = site.Ctl({"on"});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "not sent: the unit is offline\n");
  const Finished status = site.Ctl({"status"});
  EXPECT_EQ(status.out.rfind("unit 1: offline since ", 0), 0u) << status.out;
}

TEST(Ctl, ServesTwoClientsAtOnce) {
  Site site;
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  const std::string ctl = KIVREL_HOST_PATH;
  // Both processes are started before either is waited for, so their commands can overlap. They
  // write different registers, so a lost command would show in the values read back: 20 gives 200
  // and 40 gives 400.
  Process first({ctl, "ctl", "--socket", site.socket(), "supply-temp", "20"});
  Process second({ctl, "ctl", "--socket", site.socket(), "humidity", "40"});
  EXPECT_EQ(first.wait(30s), 0) << first.standard_error();
  EXPECT_EQ(second.wait(30s), 0) << second.standard_error();
  EXPECT_EQ(first.standard_output(), "acknowledged\n");
  EXPECT_EQ(second.standard_output(), "acknowledged\n");
  EXPECT_EQ(site.Register(kSupplySetPoint), 200);
  EXPECT_EQ(site.Register(3504), 400);
}

// A connection of the test's own: raw bytes in, reply lines out.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : connection_(path) {}
  void Send(const std::string& bytes) { connection_.SendBytes(bytes); }
  std::string Line() { return connection_.ReadLine(30'000).value_or(""); }

 private:
  controller::ControlConnection connection_;
};

TEST(Ctl, GarbageAndClientsGoneMidRequestDisturbNeitherPollingNorOthers) {
  Site site;
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  {
    RawClient garbage(site.socket());
    garbage.Send(std::string("\x00\xff{{{\n", 6));
    EXPECT_EQ(json_of(garbage.Line())["ok"], false);
    garbage.Send("{\"request\":\"command\",\"command\":\"supply-temp 55\"}\n");
    const Json::Value refused = json_of(garbage.Line());
    EXPECT_EQ(refused["error"], "supply-temp: 55 is outside 5 to 50 °C")
        << controller::json_line(refused);
    garbage.Send(std::string(100000, 'x') + "\n{\"request\":\"status\",\"id\":3}\n");
    EXPECT_EQ(json_of(garbage.Line())["error"], "request longer than 65536 bytes");
    EXPECT_EQ(json_of(garbage.Line())["id"], 3);
  }
  {
    RawClient gone(site.socket());
    gone.Send("{\"request\":\"command\",\"comm");
  }
  {
    RawClient gone(site.socket());
    gone.Send("{\"request\":\"command\",\"command\":\"off\"}\n");
  }
  ASSERT_FALSE(site.StatusAfter(3).isNull()) << site.host().standard_error();
  EXPECT_EQ(site.Register(kOnOff), 0);  // the command of a client gone is still performed
  EXPECT_EQ(site.Ctl({"on"}).out, "acknowledged\n");
  EXPECT_EQ(site.Register(kSupplySetPoint), 180);
}

TEST(Ctl, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Site site;
  ASSERT_FALSE(site.StatusAfter(1).isNull()) << site.host().standard_error();
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  // Past the socket's mode, with the right to bypass it, the peer check
  // still turns the stranger away.
  std::vector<std::string> past_the_mode = as_nobody;
  past_the_mode.insert(past_the_mode.end(),
                       {"--inh-caps=+dac_override", "--ambient-caps=+dac_override",
                        KIVREL_HOST_PATH, "ctl", "--socket", site.socket(), "off"});
  const Finished refused = sim_test::run_program(past_the_mode, 30s);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(refused.err,
            "kivrel-host ctl: not allowed: only the controller's own user and group may use this "
            "socket\n");
  // With only the right to find the program and the socket, the socket's
  // mode turns it away.
  std::vector<std::string> plain = as_nobody;
  plain.insert(plain.end(), {"--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search",
                             KIVREL_HOST_PATH, "ctl", "--socket", site.socket(), "off"});
  const Finished denied = sim_test::run_program(plain, 30s);
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find("Permission denied"), std::string::npos) << denied.err;
  ASSERT_FALSE(site.StatusAfter(1).isNull());
  EXPECT_EQ(site.Register(kOnOff), 1);
  EXPECT_NE(site.host().standard_error().find("refused a client of user 65534, group 65534"),
            std::string::npos);
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // after the program
  int status;
  // Only the beginning is compared, so that the rest of a message can vary, as with the missing
  // snapshot file.
  const char* says;  // the start of standard error
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class BadUsage : public testing::TestWithParam<UsageCase> {};

// These runs need no Site: each must end by itself, with nothing on standard output.
TEST_P(BadUsage, SaysWhatIsWrongInOneLine) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), KIVREL_HOST_PATH);
  const Finished done = sim_test::run_program(args, 30s);
  EXPECT_EQ(done.status, GetParam().status);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err.rfind(GetParam().says, 0), 0u) << done.err;
  // Exactly one newline: one message line and no usage text after it.
  EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
}

// Nothing can listen here, so a complaint about the words shows that they are checked before
// connecting. The well-formed "off" gets as far as the connection and ends with 1.
const std::string kNoSocket = "/nonexistent/kivrel.sock";

INSTANTIATE_TEST_SUITE_P(
    Clients, BadUsage,
    testing::Values(
        UsageCase{
            "NoCommand", {"ctl", "--socket", kNoSocket}, 2, "kivrel-host ctl: no command given"},
        UsageCase{"UnknownOption",
                  {"ctl", "--sock", kNoSocket, "off"},
                  2,
                  "kivrel-host ctl: --sock: unknown option of ctl"},
        UsageCase{"UnitNotAnId",
                  {"ctl", "--unit", "x", "values"},
                  2,
                  "kivrel-host ctl: --unit: \"x\" is not a device id"},
        UsageCase{"QueryWithWords",
                  {"ctl", "--socket", kNoSocket, "status", "now"},
                  2,
                  "kivrel-host ctl: status takes no further words"},
        UsageCase{"UnknownCommand",
                  {"ctl", "--socket", kNoSocket, "reboot"},
                  2,
                  "kivrel-host ctl: unknown command \"reboot\""},
        UsageCase{"NoController",
                  {"ctl", "--socket", kNoSocket, "off"},
                  1,
                  "kivrel-host ctl: /nonexistent/kivrel.sock: No such file or directory"},
        UsageCase{"ValuesWithoutFile", {"values"}, 2, "kivrel-host values: no snapshot file given"},
        UsageCase{
            "ValuesOfNoFile", {"values", "/nonexistent/snapshot.json"}, 2, "kivrel-host values: "}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace control_test
