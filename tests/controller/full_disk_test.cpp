// The history on a small tmpfs that fills while the controller polls the
// simulated unit: polling goes on, the status file and `ctl status` say the
// history is not written, the rows that did not fit are counted in a
// warning, and once space returns the history is written again by itself,
// passes SQLite's integrity check and holds every cycle reported stored.
// Mounting needs root; without it the test is skipped.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/controller/program_run.h"

namespace controller_test {
namespace {

using namespace std::chrono_literals;

// A tmpfs mounted on a folder while the object lives.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::string folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0)
      mounted_ = true;
    else
      why_not_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string why_not_;
};

// Writes the file until the file system has no room left.
void fill_up(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::string chunk(4096, 'x');
  for (std::size_t size : {chunk.size(), std::size_t{1}})
    while (std::fwrite(chunk.data(), 1, size, file) == size) {
    }
  EXPECT_EQ(errno, ENOSPC);
  std::fclose(file);
}

bool eventually(const std::function<bool()>& done) {
  for (int waited = 0; waited < 600; ++waited) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

struct UnitStatus {
  long long completed = -1;
  long long failed = -1;
  Json::Value not_written;
};

UnitStatus status_of(const WorkDir& dir) {
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::string text = dir.Read("status.json");
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &document, &errors) ||
      !document.isArray() || document.empty())
    return {};
  const Json::Value& unit = document[0];
  return {unit["cycles_completed"].asInt64(), unit["cycles_failed"].asInt64(),
          unit["history_not_written"]};
}

// The lines that report a cycle done, and of them those stored.
struct Reported {
  long long done = 0;
  long long stored = 0;
};
Reported reported(const std::string& err) {
  Reported count;
  for (const auto& line : lines_of(err)) {
    if (line.find(": cycle ") == std::string::npos || line.find(" done in ") == std::string::npos)
      continue;
    ++count.done;
    count.stored += line.find("not stored") == std::string::npos ? 1 : 0;
  }
  return count;
}

std::string first_column(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string text;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  else
    text = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return text;
}

TEST(FullDisk, PollingGoesOnTheLossIsCountedAndTheHistoryResumesWhole) {
  WorkDir sim_dir;
  WorkDir dir;
  const std::string disk = dir.At("disk");
  const SmallTmpfs tmpfs(disk);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << tmpfs.why_not() << ")";

  Running sim(sim_dir, {KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(eventually([&] { return sim_dir.Read(".stdout").find('\n') != std::string::npos; }));
  const std::string address = lines_of(sim_dir.Read(".stdout")).front();
  Running host(
      dir, {KIVREL_HOST_PATH, "--tcp", address, "--interval", "0.1", "--config",
            KIVREL_SOURCE_DIR "/examples/kivrel.json", "--rules-dir", KIVREL_SOURCE_DIR "/examples",
            "--history", disk + "/h.db", "--history-backlog", "0.05", "--status", "status.json",
            "--control", "c.sock", "--verbose"});
  ASSERT_TRUE(host.WaitForError(": cycle 5 done in ", 60s)) << dir.Read(".stderr");

  fill_up(disk + "/filler");
  ASSERT_TRUE(host.WaitForError("history: cannot store: database or disk is full", 60s))
      << dir.Read(".stderr");
  ASSERT_TRUE(eventually([&] { return status_of(dir).not_written.isString(); }));
  // From a folder of its own: a program run in the controller's would start
  // its output files anew.
  const WorkDir ctl_dir;
  const Finished ctl =
      run_program(ctl_dir, {KIVREL_HOST_PATH, "ctl", "--socket", dir.At("c.sock"), "status"});
  EXPECT_EQ(ctl.status, 0) << ctl.err;
  EXPECT_NE(ctl.out.find("history: not being written: database or disk is full"), std::string::npos)
      << ctl.out;
  // Polling keeps its rhythm: a hundred cycles more, none failed, while the
  // history waits past its backlog.
  const UnitStatus full = status_of(dir);
  ASSERT_TRUE(eventually([&] { return status_of(dir).completed >= full.completed + 100; }));
  EXPECT_EQ(status_of(dir).failed, full.failed);

  std::filesystem::remove(disk + "/filler");
  ASSERT_TRUE(host.WaitForError("history: written again", 60s)) << dir.Read(".stderr");
  ASSERT_TRUE(eventually([&] { return status_of(dir).not_written.isNull(); }));
  const long long stored_before = reported(dir.Read(".stderr")).stored;
  ASSERT_TRUE(eventually([&] { return reported(dir.Read(".stderr")).stored >= stored_before + 5; }))
      << "no cycle stored once space returned";
  host.Signal(SIGTERM);
  const Finished ended = host.Wait();
  EXPECT_EQ(ended.status, 0) << ended.err;

  const std::regex given_up(
      "warning history: while it could not be written, the oldest waiting rows were given up: "
      "([0-9]+) blocks, [0-9]+ analog values and 0 alarm changes, communication events and "
      "commands");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(ended.err, match, given_up)) << ended.err;
  const long long blocks_given_up = std::stoll(match[1]);
  EXPECT_GE(blocks_given_up, 1);
  EXPECT_EQ(ended.err.find("warning history: not stored"), std::string::npos) << ended.err;

  const std::string history = disk + "/h.db";
  EXPECT_EQ(first_column(history, "PRAGMA integrity_check"), "ok");
  const long long blocks = std::stoll(first_column(history, "SELECT count(*) FROM cycles"));
  const Reported cycles = reported(ended.err);
  EXPECT_GE(blocks, cycles.stored) << "a cycle reported stored is missing";
  EXPECT_EQ(blocks + blocks_given_up, cycles.done) << ended.err;
}

}  // namespace
}  // namespace controller_test
