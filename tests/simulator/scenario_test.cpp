// Timelines of changes to the unit.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "simulator/scenario.h"
#include "tests/simulator/process.h"
#include "tests/simulator/sim_fixture.h"

namespace sim_test {
namespace {

using sim::Space;

TEST(Scenario, AppliesEachEventOnceWhenItIsDue) {
  sim::UnitStore store;
  sim::FaultPlan faults(sim::FaultSettings{});
  // The events are deliberately out of order: the one at 10 stands before the one at 5, and they
  // must still play by time.
  sim::Scenario scenario = sim::parse_scenario(R"({"events": [
      {"at": 10, "note": "filter", "set": {"bit:8032": 1}},
      {"at": 5, "write": {"reg:3509": 0}},
      {"at": 20, "release": ["bit:8032"], "silent": 3}]})");

  EXPECT_TRUE(scenario.apply_due(4.9, store, faults).empty());
  // Both events are due by 10. Each gives one text, earliest first, and the event at 5 has no
  // note, hence the empty string.
  EXPECT_EQ(scenario.apply_due(10, store, faults), (std::vector<std::string>{"", "filter"}));
  EXPECT_EQ(store.value(Space::Register, 3509), 0);
  EXPECT_EQ(store.value(Space::Bit, 8032), 1);
  // "set" pins the point, so an update leaves the 1 in place.
  store.update(Space::Bit, 8032, 0);
  EXPECT_EQ(store.value(Space::Bit, 8032), 1);  // pinned
  // Events already played are not played or told again.
  EXPECT_TRUE(scenario.apply_due(19, store, faults).empty());

  // The release must come before the update for the 0 to get through. Three seconds of silence
  // from 20 end at 23, so 22.9 is silent and 23.1 is not.
  scenario.apply_due(20, store, faults);
  store.update(Space::Bit, 8032, 0);
  EXPECT_EQ(store.value(Space::Bit, 8032), 0);  // released
  EXPECT_TRUE(faults.is_silent(22.9));
  EXPECT_FALSE(faults.is_silent(23.1));
}

TEST(Scenario, RefusesWhatItCannotPlay) {
  const char* bad[] = {
      "not json",
      R"({"events": {}})",
      R"({"events": [{"set": {"bit:8032": 1}}]})",
      R"({"events": [{"at": -1}]})",
      R"({"events": [{"at": 1, "set": {"bit:8076": 1}}]})",
      R"({"events": [{"at": 1, "set": {"bit:8032": 2}}]})",
      R"({"events": [{"at": 1, "set": {"reg:3509": 1.5}}]})",
      R"({"events": [{"at": 1, "release": "bit:8032"}]})",
      R"({"events": [{"at": 1, "silent": "long"}]})",
      R"({"events": [{"at": 1, "set": {"reg:3509": 18446744073709551615}}]})",
      R"({"events": [{"at": 1, "write": {"reg:3509": -9223372036854775808}}]})",
      R"({"events": [{"at": 1, "note": {}}]})",
      R"({"events": [{"at": 1, "note": 3}]})",
  };
  for (const char* text : bad)
    EXPECT_THROW(sim::parse_scenario(text), std::invalid_argument) << text;
  const std::string deep = R"({"events": )" + std::string(1000, '[');
  EXPECT_THROW(sim::parse_scenario(deep), std::invalid_argument);
}

TEST(Scenario, EveryShippedScenarioLoads) {
  // Counted so that an empty folder, where the loop checks nothing, does not pass.
  int loaded = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(KIVREL_SOURCE_DIR "/examples/scenarios")) {
    EXPECT_NO_THROW(sim::load_scenario(entry.path().string())) << entry.path();
    ++loaded;
  }
  EXPECT_GE(loaded, 3);
}

// Whether the simulator's standard error came to hold the text within ten
// seconds.
bool tells(const RunningSim& sim, const std::string& text) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Standard error goes to a file, so it can be read in full again and again while the simulator
  // still runs.
  while (sim.process->standard_error().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class UnpolledUnit : public testing::TestWithParam<const char*> {};

// With nobody asking, a unit waiting for the next request still plays its
// events when due, answers its signals and stops.
TEST_P(UnpolledUnit, TellsEachEventWhenDueAndAnswersSignals) {
  // Declared before the simulator, so it is destroyed after it and the scenario file lasts as long
  // as the process.
  TemporaryDirectory dir;
  const std::string path = dir.path() + "/scenario.json";
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // simulator reads it.
  std::ofstream(path) << R"({"events": [{"at": 0.3, "note": "clogged"}]})";
  std::vector<std::string> options = {"--scenario", path};
  // The parameter is a char pointer; without the std::string this would compare addresses, not
  // text.
  if (std::string(GetParam()) == "pty")
    options.insert(options.begin(), "--pty");
  else
    options.insert(options.begin(), {"--tcp", "127.0.0.1:0"});
  RunningSim sim(options);
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  // No client ever connects in this test, so only the unit's own waiting can bring the event out.
  // The text starts after the event's time, which varies from run to run.
  EXPECT_TRUE(tells(sim, " s: clogged\n")) << sim.process->standard_error();
  ::kill(sim.process->pid(), SIGUSR1);
  // Waiting for the effect of SIGUSR1 before sending SIGTERM matters: signals pending together
  // need not be handled in the order they were sent.
  EXPECT_TRUE(tells(sim, "silent until the next SIGUSR1\n")) << sim.process->standard_error();
  ::kill(sim.process->pid(), SIGTERM);
  EXPECT_TRUE(sim.process->wait(std::chrono::seconds(10)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Lines, UnpolledUnit, testing::Values("pty", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

struct BadScenarioFile {
  const char* label;
  std::string content;  // written to scenario.json; empty: scenario.json is a folder
  const char* says;
};

void PrintTo(const BadScenarioFile& c, std::ostream* out) { *out << c.label; }

class BadScenarioFileTest : public testing::TestWithParam<BadScenarioFile> {};

// Runs the real program on a bad file and expects status 2 with a single line on standard error
// that starts with the path and gives the reason.
TEST_P(BadScenarioFileTest, IsRefusedInOneLineNamingTheFile) {
  const BadScenarioFile& c = GetParam();
  TemporaryDirectory dir;
  const std::string path = dir.path() + "/scenario.json";
  if (c.content.empty())
    std::filesystem::create_directory(path);
  else
    std::ofstream(path) << c.content;
  const Finished run = run_program({KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0", "--scenario", path});
  EXPECT_EQ(run.status, 2) << run.err;
  ASSERT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  // With position 0, rfind can match only at the very start, so this asks whether the text begins
  // with the prefix.
  EXPECT_EQ(run.err.rfind("kivrel-sim: scenario " + path, 0), 0u) << run.err;
  EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
}

// NotJson has a newline in its content, so the one-line check also covers a message that might
// quote the file.
const BadScenarioFile kBadScenarioFiles[] = {
    {"HugeValue", R"({"events": [{"at": 1, "set": {"reg:3509": 18446744073709551615}}]})",
     "out of range"},
    {"NoteObject", R"({"events": [{"at": 1, "note": {}}]})", "\"note\" takes a text"},
    {"DeeplyNested", R"({"events": )" + std::string(1000, '['), "not JSON"},
    {"NotJson", "{\"events\": [\n", "not JSON"},
    {"Folder", "", "is a folder"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadScenarioFileTest, testing::ValuesIn(kBadScenarioFiles),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PointText, ReadsPointsAndValues) {
  const auto pinned = sim::parse_point_value("reg:8005=0x8000");
  EXPECT_EQ(pinned.point.space, Space::Register);
  EXPECT_EQ(pinned.point.address, 8005);
  EXPECT_EQ(pinned.value, 0x8000);
  EXPECT_EQ(sim::parse_point_value("reg:8003=-25").value, 0xFFE7);
  EXPECT_EQ(sim::parse_point_value("bit:6208=1").point.space, Space::Bit);
  for (const char* bad : {"reg:8005", "coil:8001=1", "bit:8076=1", "reg:8005=65536", "bit:8001=2",
                          "reg:x=1", "reg:8005=1.5"})
    EXPECT_THROW(sim::parse_point_value(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace sim_test
