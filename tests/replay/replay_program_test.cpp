// kivrel-host replay on a history recorded against the simulated unit with
// an alarm scenario: the same setup gives the same alarm changes and blocks,
// a changed rule file or deadband shows just what it changes, and a history
// that cannot be replayed is refused naming the file and the row.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/simulator/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The air filter clogs, is changed and clogs again; the return air
// temperature (register 8005, in tenths) climbs in small steps.
constexpr const char* kScenario = R"({"events": [
  {"at": 0, "set": {"reg:8005": 242}},
  {"at": 1, "set": {"bit:8032": 1}},
  {"at": 1.5, "set": {"reg:8005": 243}},
  {"at": 2, "set": {"reg:8005": 245}},
  {"at": 2.5, "release": ["bit:8032"], "write": {"bit:8032": 0}},
  {"at": 3, "set": {"reg:8005": 248}},
  {"at": 3.5, "set": {"bit:8032": 1}}
]})";
constexpr const char* kFilterAlarm = "0401002003";
constexpr const char* kReturnAir = "0401001001";

std::string source(const std::string& path) { return std::string(KIVREL_SOURCE_DIR) + "/" + path; }

Json::Value json_of(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &value, &errors);
  return value;
}

std::vector<Json::Value> json_lines(const std::string& text) {
  std::vector<Json::Value> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) records.push_back(json_of(line));
  return records;
}

std::vector<std::string> lines_without(const std::string& text, const std::string& part) {
  std::vector<std::string> kept;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) == std::string::npos) kept.push_back(line);
  return kept;
}

void copy_rules(const std::string& to) {
  fs::create_directories(to + "/ini/unicom");
  fs::copy_file(source("examples/ini/unicom/kivrel.yaml"), to + "/ini/unicom/kivrel.yaml");
}

void sql(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  // ASSERT_EQ leaves this function, not the calling test. The statement below is checked with
  // EXPECT_EQ, so the database is closed even if it fails.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class Replay : public testing::Test {
 protected:
  // One recording for every case: the simulator runs in real time.
  static void SetUpTestSuite() {
    dir_ = new sim_test::TemporaryDirectory;
    copy_rules(dir_->path());
    std::ofstream(At("scenario.json")) << kScenario;
    sim_test::Process sim(
        {KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0", "--scenario", At("scenario.json")});
    const std::string address = sim.first_line(10s).value_or("");
    ASSERT_FALSE(address.empty()) << sim.standard_error();
    const auto recorded = sim_test::run_program(
        {KIVREL_HOST_PATH, "--tcp", address, "--interval", "0.1", "--cycles", "45", "--config",
         source("examples/kivrel.json"), "--history", At("h.db"), "--quiet"},
        60s, dir_->path());
    ASSERT_EQ(recorded.status, 0) << recorded.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string At(const std::string& name) { return dir_->path() + "/" + name; }

  static sim_test::Finished Run(std::vector<std::string> args) {
    args.insert(args.begin(), KIVREL_HOST_PATH);
    return sim_test::run_program(args, 60s, dir_->path());
  }
  static std::string History(const std::string& file) {
    const auto printed = Run({"history", file, "--json"});
    // An ASSERT would not compile here, as it returns without a value; after a failure the caller
    // goes on with whatever was printed.
    EXPECT_EQ(printed.status, 0) << printed.err;
    return printed.out;
  }
  // The recorded alarm changes as the comparison names them.
  static std::vector<std::string> RecordedAlarmChanges() {
    std::vector<std::string> changes;
    for (const auto& record : json_lines(History("h.db")))
      if (record["kind"] == "alarm")
        changes.push_back(record["alarm_id"].asString() + " " + record["state"].asString());
    return changes;
  }

  static sim_test::TemporaryDirectory* dir_;
};

sim_test::TemporaryDirectory* Replay::dir_ = nullptr;

TEST_F(Replay, WithTheRecordingsSetupGivesTheSameBlocksAndAlarmChanges) {
  ASSERT_EQ(
      RecordedAlarmChanges(),
      (std::vector<std::string>{"0401002003 raised", "0401002003 cleared", "0401002003 raised"}));
  fs::remove(At("again.db"));
  const auto replayed = Run({"replay", "h.db", "--config", source("examples/kivrel.json"),
                             "--history", "again.db", "--compare", "--json"});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  const auto records = json_lines(replayed.out);
  ASSERT_EQ(records.size(), 1u) << replayed.out;
  EXPECT_EQ(records[0]["kind"], "summary");
  EXPECT_EQ(records[0]["alarm_id"], kFilterAlarm);
  EXPECT_EQ(records[0]["raised_recorded"], 2);
  EXPECT_EQ(records[0]["raised_replayed"], 2);
  // Blocks and alarm changes byte for byte; the checked values come and go
  // with the recording's own timing and are left out.
  EXPECT_EQ(lines_without(History("again.db"), "analog_value"),
            lines_without(History("h.db"), "analog_value"));
}

struct ChangedSetup {
  const char* name;
  bool rule_entry_removed;
  double return_air_deadband;  // the recording's is 0.5
};
void PrintTo(const ChangedSetup& c, std::ostream* out) { *out << c.name; }

class ReplayChanged : public Replay, public testing::WithParamInterface<ChangedSetup> {};

TEST_P(ReplayChanged, ListsOnlyWhatTheChangeMakesDifferent) {
  const ChangedSetup& c = GetParam();
  const std::string folder = std::string("changed-") + c.name;
  fs::create_directories(At(folder + "/ini/unicom"));
  {
    std::ifstream in(source("examples/ini/unicom/kivrel.yaml"));
    std::ofstream out(At(folder + "/ini/unicom/kivrel.yaml"));
    for (std::string line; std::getline(in, line);)
      if (!c.rule_entry_removed || line.find(kFilterAlarm) == std::string::npos)
        out << line << '\n';
  }
  Json::Value config = json_of(sim_test::read_file(source("examples/kivrel.json")));
  config["hostSetting"]["ao"][kReturnAir]["abs_delta"] = c.return_air_deadband;
  std::ofstream(At(folder + "/config.json"))
      << Json::writeString(Json::StreamWriterBuilder(), config);

  const auto replayed = Run({"replay", "h.db", "--config", folder + "/config.json", "--rules-dir",
                             folder, "--compare", "--json"});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  std::vector<std::string> missing_alarms;
  int added_reports = 0;
  for (const auto& record : json_lines(replayed.out)) {
    if (record["kind"] == "summary") continue;
    if (record["event"] == "alarm") {
      EXPECT_EQ(record["kind"], "missing") << record;
      missing_alarms.push_back(record["alarm_id"].asString() + " " + record["state"].asString());
    } else {
      EXPECT_EQ(record["kind"], "added") << record;
      EXPECT_EQ(record["alarm_id"], kReturnAir) << record;
      ++added_reports;
    }
  }
  EXPECT_EQ(missing_alarms,
            c.rule_entry_removed ? RecordedAlarmChanges() : std::vector<std::string>{});
  // Steps of 0.1 and 0.2 pass a finer deadband, not the recording's.
  if (c.return_air_deadband < 0.1)
    EXPECT_EQ(added_reports, 2) << replayed.out;
  else
    EXPECT_EQ(added_reports, 0) << replayed.out;
}

INSTANTIATE_TEST_SUITE_P(Setups, ReplayChanged,
                         testing::Values(ChangedSetup{"RuleEntryRemoved", true, 0.5},
                                         ChangedSetup{"FinerDeadband", false, 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BrokenHistory {
  const char* name;
  const char* damage;  // SQL run on a copy of the recording; empty: an empty file
  const char* said;    // in the error, after the file's name
  // True asks for "row " directly after the file's name; false leaves open what follows the name.
  bool names_row;
};
void PrintTo(const BrokenHistory& c, std::ostream* out) { *out << c.name; }

class ReplayRefuses : public Replay, public testing::WithParamInterface<BrokenHistory> {};

TEST_P(ReplayRefuses, AHistoryItCannotReplayNamingTheFileAndTheRow) {
  const BrokenHistory& c = GetParam();
  const std::string file = std::string("broken-") + c.name + ".db";
  // The copy below fails on an existing target, while remove does nothing if there is none.
  fs::remove(At(file));
  if (std::string(c.damage).empty()) {
    std::ofstream(At(file)).flush();
  } else {
    fs::copy_file(At("h.db"), At(file));
    sql(At(file), c.damage);
  }
  const auto replayed = Run({"replay", file, "--config", source("examples/kivrel.json")});
  EXPECT_EQ(replayed.status, 2) << replayed.err;
  EXPECT_NE(replayed.err.find(c.said), std::string::npos) << replayed.err;
  EXPECT_NE(replayed.err.find("history " + file + ": " + (c.names_row ? "row " : "")),
            std::string::npos)
      << replayed.err;
  // The refusal has to come before anything is printed as a result.
  EXPECT_EQ(replayed.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Histories, ReplayRefuses,
    testing::Values(
        BrokenHistory{"Empty", "", "not a history", false},
        BrokenHistory{"OtherSchemaVersion", "PRAGMA user_version = 7", "schema version 7", false},
        BrokenHistory{"TruncatedBlock",
                      "UPDATE cycles SET change = substr(change, 1, 300) WHERE seq = 1",
                      "row 1: a whole block of 300 bytes", true},
        BrokenHistory{"BrokenChange",
                      "UPDATE cycles SET change = x'ffffffff' WHERE seq = (SELECT min(seq) FROM"
                      " cycles WHERE length IS NULL AND change IS NOT NULL)",
                      "its change does not fit", true},
        BrokenHistory{"NoBlocks", "DELETE FROM cycles", "no blocks", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
