// The controller killed at random moments while it polls and writes its
// history and snapshot: every cycle it reported done is stored, the history
// passes SQLite's integrity check, and the snapshot file is always a whole
// document. Each run starts on the files the killed one left.
// KIVREL_CRASH_RUNS sets the number of kills (scripts/crash-loop.sh).

#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

using namespace std::chrono_literals;

int crash_runs() {
  const char* runs = std::getenv("KIVREL_CRASH_RUNS");
  return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : 30;
}

struct History {
  bool made = false;                // the file holds its tables: it was killed after creating them
  std::optional<long long> blocks;  // none when the cycles could not be counted
  std::string integrity;            // "ok", or what is wrong, or why it could not be read
};

History read_history(const std::string& path) {
  History history;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    history.integrity = "cannot open: " + std::string(sqlite3_errmsg(db));
    sqlite3_close(db);
    return history;
  }
  const auto first_column = [db](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    else
      text = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    return text;
  };
  history.integrity = first_column("PRAGMA integrity_check");
  history.made = first_column("SELECT count(*) FROM sqlite_master WHERE name = 'cycles'") == "1";
  const std::string count = first_column("SELECT count(*) FROM cycles");
  char* end = nullptr;
  const long long blocks = std::strtoll(count.c_str(), &end, 10);
  if (!count.empty() && *end == '\0')
    history.blocks = blocks;
  else
    history.integrity += "; cannot count the cycles: " + count;
  sqlite3_close(db);
  return history;
}

std::size_t cycles_reported(const std::string& err) {
  std::size_t done = 0;
  for (const auto& line : lines_of(err))
    done +=
        line.find(": cycle ") != std::string::npos && line.find(" done in ") != std::string::npos;
  return done;
}

bool whole_document(const std::string& text, std::string& errors) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value document;
  return reader->parse(text.data(), text.data() + text.size(), &document, &errors) &&
         document.isObject();
}

TEST(KilledAtRandom, KeepsEveryReportedCycleAnIntactHistoryAndAWholeSnapshot) {
  ScriptedServer server({}, std::chrono::seconds(600));
  WorkDir dir;
  std::mt19937 random(20);  // the same moments, as near as the machine allows, every run
  std::uniform_int_distribution<int> after_ms(5, 400);
  long long stored = 0;
  for (int run = 1; run <= crash_runs(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Running program(dir,
                    host_args(server, {"--history", "h.db", "--snapshot", "s.json", "--verbose"}));
    // Every other run is killed in the middle of polling, however slow the
    // start; the others at any moment from the start on.
    if (run % 2 == 0) {
      ASSERT_TRUE(program.WaitForError(" done in ", 20s));
    }
    const int delay_ms = after_ms(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    program.Signal(SIGKILL);
    const Finished killed = program.Wait(20s);
    ASSERT_EQ(killed.status, -1) << "ended before it was killed: " << killed.err;
    const std::size_t done = cycles_reported(killed.err);
    // Killed before the history was made: the file may be there already,
    // without its tables, as long as no cycle was reported done.
    if (!dir.Has("h.db")) continue;
    const History history = read_history(dir.At("h.db"));
    if (!history.made && done == 0) continue;
    ASSERT_EQ(history.integrity, "ok");
    EXPECT_GE(*history.blocks - stored, static_cast<long long>(done)) << killed.err;
    stored = *history.blocks;
    std::cout << "run " << run << ": killed after " << delay_ms << " ms, " << done
              << " cycles reported done, " << stored << " blocks stored" << std::endl;
    if (dir.Has("s.json")) {
      std::string errors;
      EXPECT_TRUE(whole_document(dir.Read("s.json"), errors)) << errors;
    }
  }
}

}  // namespace
}  // namespace controller_test
