/*
 * Drops messages above an atomic threshold, builds each remaining one as a complete line in a
 * buffer of the calling thread, and writes it to standard error under one mutex. A table ordered
 * like the enum supplies the name and priority of each level. The choice between journal and plain
 * form is made once, at the first message that passes the threshold, and holds for the rest of the
 * process.
 */
#include "controller/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "controller/local_time.h"

namespace controller::log {

namespace {

struct LevelRow {
  Level level;
  const char* name;
  int priority;  // syslog's
};

constexpr LevelRow kLevels[] = {
    {Level::Error, "error", 3},
    {Level::Warning, "warning", 4},
    {Level::Info, "info", 6},
    {Level::Debug, "debug", 7},
};
// row_of indexes the table by the level's value, so a level added to the end of the enum without a
// row must not compile.
static_assert(sizeof kLevels / sizeof kLevels[0] == static_cast<std::size_t>(Level::Debug) + 1);

// write forms the priority as the single character '0' + priority, which works for 0 to 9 only.
constexpr bool priorities_of_one_digit() {
  for (const LevelRow& row : kLevels)
    if (row.priority < 0 || row.priority > 9) return false;
  return true;
}
static_assert(priorities_of_one_digit());

constexpr const LevelRow& row_of(Level level) { return kLevels[static_cast<int>(level)]; }
static_assert(row_of(Level::Error).level == Level::Error &&
              row_of(Level::Warning).level == Level::Warning &&
              row_of(Level::Info).level == Level::Info &&
              row_of(Level::Debug).level == Level::Debug);

std::atomic<Level> threshold{Level::Info};

// True when standard error is the stream JOURNAL_STREAM names.
bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  if (fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

}  // namespace

void set_threshold(Level most_detailed) { threshold = most_detailed; }

bool enabled(Level level) { return level <= threshold.load(); }

void write(Level level, const std::string& text) {
  if (!enabled(level)) return;
  static const bool journal = stderr_is_journal();
  static std::mutex mutex;
  const LevelRow& row = row_of(level);
  thread_local std::string line;  // its storage kept from line to line
  line.clear();
  if (journal) {
    line += '<';
    line += static_cast<char>('0' + row.priority);
    line += '>';
  } else {
    append_local_time_text(line, std::chrono::system_clock::now());
    line += ' ';
    line += row.name;
    line += ' ';
  }
  // A line break inside the text would start a second line without a prefix, so each becomes a
  // space.
  for (const char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  line += '\n';
  const std::lock_guard<std::mutex> lock(mutex);
  std::cerr << line << std::flush;
}

}  // namespace controller::log
