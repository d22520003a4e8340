// SIGHUP while polling: the units file read again, the units polled changed
// to match it, the others left as they were.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <modbus/modbus.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 20s;

std::string entry(int device_id, const ScriptedServer& server, int slave) {
  return "{\"device_id\": " + std::to_string(device_id) +
         ", \"tcp\": \"127.0.0.1:" + std::to_string(server.port()) +
         "\", \"slave\": " + std::to_string(slave) + ", \"plugin\": \"" KIVREL_PLUGIN_PATH "\"}";
}

// The slave addresses the server has been asked for since request `from`.
std::set<int> slaves_asked(ScriptedServer& server, std::size_t from = 0) {
  const auto requests = server.requests();
  std::set<int> slaves;
  for (std::size_t at = from; at < requests.size(); ++at) slaves.insert(requests[at].unit_id);
  return slaves;
}

// Waits, bounded, until the condition holds.
template <class Condition>
bool eventually(Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::set<unsigned> status_units(const WorkDir& dir) {
  Json::Value status;
  std::set<unsigned> units;
  if (!dir.Has("status.json") || !Json::Reader().parse(dir.Read("status.json"), status))
    return units;
  for (const auto& unit : status) units.insert(unit["device_id"].asUInt());
  return units;
}

// Each reload waits for the line the previous one logged, so that the
// program has taken it before the file changes again.
TEST(Reload, AddsRemovesAndRestartsUnitsAndRefusesABrokenFile) {
  ScriptedServer first({}, 120s);
  ScriptedServer second({}, 120s);
  WorkDir dir;
  dir.Write("u.json", "[" + entry(1, first, 1) + "]");
  Running program(dir, {KIVREL_HOST_PATH, "--units", "u.json", "--interval", "0.05", "--history",
                        "h.db", "--status", "status.json", "--verbose"});
  ASSERT_TRUE(program.WaitForError("unit 1: cycle 2 done", kLong));

  dir.Write("u.json", "[" + entry(1, first, 1) + ", " + entry(2, second, 1) + "]");
  program.Signal(SIGHUP);
  ASSERT_TRUE(program.WaitForError("1 added, 0 removed, 0 changed, 1 unchanged", kLong));
  ASSERT_TRUE(program.WaitForError("unit 2: cycle 2 done", kLong));
  EXPECT_TRUE(eventually([&] { return status_units(dir) == std::set<unsigned>{1, 2}; }));

  dir.Write("u.json", "[" + entry(1, first, 1) + ", {\"device_id\": ");
  program.Signal(SIGHUP);
  ASSERT_TRUE(program.WaitForError("reload refused, the units polled stay as they were", kLong));
  const std::size_t second_before = second.requests().size();
  EXPECT_TRUE(eventually([&] { return second.requests().size() > second_before; }))
      << "the units stopped after a broken file";

  dir.Write("u.json", "[" + entry(1, first, 3) + ", " + entry(2, second, 1) + "]");
  program.Signal(SIGHUP);
  ASSERT_TRUE(program.WaitForError("0 added, 0 removed, 1 changed, 1 unchanged", kLong));
  const std::size_t first_after = first.requests().size();
  EXPECT_TRUE(eventually([&] { return slaves_asked(first, first_after).count(3) == 1; }));

  // Unit 2 moves to the first line, at its address 2.
  dir.Write("u.json", "[" + entry(1, first, 3) + ", " + entry(2, first, 2) + "]");
  program.Signal(SIGHUP);
  const std::size_t first_before_move = first.requests().size();
  ASSERT_TRUE(eventually([&] { return slaves_asked(first, first_before_move).count(2) == 1; }));
  const std::size_t second_left = second.requests().size();
  const std::size_t first_moved = first.requests().size();
  // Long enough for several rounds of both units.
  EXPECT_TRUE(eventually([&] { return first.requests().size() > first_moved + 100; }));
  EXPECT_EQ(second.requests().size(), second_left) << "a unit moved is still polled on its line";

  dir.Write("u.json", "[" + entry(1, first, 3) + "]");
  program.Signal(SIGHUP);
  ASSERT_TRUE(program.WaitForError("0 added, 1 removed, 0 changed, 1 unchanged", kLong));
  EXPECT_TRUE(eventually([&] { return status_units(dir) == std::set<unsigned>{1}; }));
  const std::size_t first_left = first.requests().size();
  EXPECT_TRUE(eventually([&] { return first.requests().size() > first_left + 100; }));
  EXPECT_EQ(slaves_asked(first, first_left), std::set<int>{3}) << "a removed unit is still polled";

  program.Signal(SIGTERM);
  const Finished run = program.Wait(kLong);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines_with(run.err, "reload refused"), 1u) << run.err;
  // Each unit was initialised when it was added and each time its entry
  // changed, and not when another unit's did: the device names its data id
  // each time.
  std::vector<unsigned> initialised;
  for (const auto& line : lines_of(run.err))
    for (const unsigned unit : {1u, 2u})
      if (line.find("unit " + std::to_string(unit) + ": device: data_id:") != std::string::npos)
        initialised.push_back(unit);
  std::sort(initialised.begin(), initialised.end());
  EXPECT_EQ(initialised, (std::vector<unsigned>{1, 1, 2, 2}));
  std::set<unsigned> stored;
  for (const auto& block : history_records(dir, "h.db", "block"))
    stored.insert(block["device_id"].asUInt());
  EXPECT_EQ(stored, (std::set<unsigned>{1, 2})) << "the added unit's cycles are in the history";
}

// A unit removed with an alarm active and added back goes on with it
// active: the history, the log and the status file hold it raised once.
TEST(Reload, AUnitAddedBackKeepsTheAlarmItLeftActive) {
  ScriptedServer quiet({}, 120s);
  ScriptedServer alarming(
      [](std::size_t, modbus_mapping_t& map) {
        map.tab_bits[8017] = 1;  // the first alarm point, under the alarm id 12017
        return Behaviour::Answer;
      },
      120s);
  WorkDir dir;
  dir.Write("c.json", "{\"appSetting\": {\"b_mode\": 0}}");
  std::string with_alarm = entry(2, alarming, 1);
  with_alarm.insert(with_alarm.size() - 1, ", \"config\": \"c.json\"");
  const std::string both = "[" + entry(1, quiet, 1) + ", " + with_alarm + "]";
  dir.Write("u.json", both);
  Running program(dir, {KIVREL_HOST_PATH, "--units", "u.json", "--interval", "0.05", "--history",
                        "h.db", "--status", "status.json", "--verbose"});
  ASSERT_TRUE(program.WaitForError("unit 2: alarm raised: 12017", kLong));

  dir.Write("u.json", "[" + entry(1, quiet, 1) + "]");
  program.Signal(SIGHUP);
  ASSERT_TRUE(program.WaitForError("0 added, 1 removed, 0 changed, 1 unchanged", kLong));
  dir.Write("u.json", both);
  program.Signal(SIGHUP);
  ASSERT_TRUE(program.WaitForError("1 added, 0 removed, 0 changed, 1 unchanged", kLong));
  const std::size_t back = alarming.requests().size();
  EXPECT_TRUE(eventually([&] { return alarming.requests().size() > back + 100; }));
  Json::Value status;
  ASSERT_TRUE(Json::Reader().parse(dir.Read("status.json"), status));
  const auto returned = std::find_if(status.begin(), status.end(), [](const Json::Value& unit) {
    return unit["device_id"].asUInt() == 2;
  });
  ASSERT_NE(returned, status.end()) << dir.Read("status.json");
  EXPECT_EQ((*returned)["active_alarms"].asUInt(), 1u) << dir.Read("status.json");

  program.Signal(SIGTERM);
  const Finished run = program.Wait(kLong);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> states;
  for (const auto& change : history_records(dir, "h.db", "alarm"))
    if (change["device_id"].asUInt() == 2) states.push_back(change["state"].asString());
  EXPECT_EQ(states, std::vector<std::string>{"raised"});
  EXPECT_EQ(lines_with(run.err, "unit 2: alarm raised: 12017"), 1u) << run.err;
  EXPECT_NE(run.err.find("unit 2: alarm raised before the start, still active: 12017"),
            std::string::npos)
      << run.err;
}

// A port nothing listens on: a line that cannot be opened.
int closed_port() {
  const ScriptedServer gone({}, 1s);
  return gone.port();
}

std::string entry_at_port(int device_id, int port) {
  return "{\"device_id\": " + std::to_string(device_id) +
         ", \"tcp\": \"127.0.0.1:" + std::to_string(port) +
         "\", \"plugin\": \"" KIVREL_PLUGIN_PATH "\"}";
}

// An offline unit moved to another line that cannot be opened either: it
// goes on offline, without being said offline again.
TEST(Reload, AUnitMovedToAnotherLineGoesOnAsItStood) {
  ScriptedServer live({}, 60s);
  const int before = closed_port();
  const int after = closed_port();
  WorkDir dir;
  dir.Write("u.json", "[" + entry(1, live, 1) + ", " + entry_at_port(2, before) + "]");
  Running program(dir, {KIVREL_HOST_PATH, "--units", "u.json", "--interval", "0.05", "--verbose"});
  ASSERT_TRUE(program.WaitForError("unit 2: offline after", kLong));
  dir.Write("u.json", "[" + entry(1, live, 1) + ", " + entry_at_port(2, after) + "]");
  program.Signal(SIGHUP);
  ASSERT_TRUE(program.WaitForError("0 added, 0 removed, 1 changed, 1 unchanged", kLong));
  // Its new line tried again after back-offs longer than the cycles that
  // make a unit offline.
  ASSERT_TRUE(program.WaitForError("line 127.0.0.1:" + std::to_string(after) +
                                       ": cannot connect: Connection refused; "
                                       "trying again in 0.8 s",
                                   kLong));
  program.Signal(SIGTERM);
  const Finished run = program.Wait(kLong);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines_with(run.err, "unit 2: offline after"), 1u) << run.err;
}

TEST(Reload, WithoutAUnitsFileChangesNothing) {
  ScriptedServer server({}, 60s);
  WorkDir dir;
  Running program(
      dir, {KIVREL_HOST_PATH, "--plugin", KIVREL_PLUGIN_PATH, "--tcp",
            "127.0.0.1:" + std::to_string(server.port()), "--interval", "0.05", "--verbose"});
  ASSERT_TRUE(program.WaitForError("unit 1: cycle 2 done", kLong));
  program.Signal(SIGHUP);
  ASSERT_TRUE(program.WaitForError("no --units file to read again; nothing changes", kLong));
  const std::size_t before = server.requests().size();
  EXPECT_TRUE(eventually([&] { return server.requests().size() > before; }));
  program.Signal(SIGTERM);
  const Finished run = program.Wait(kLong);
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace controller_test
