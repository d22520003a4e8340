#pragma once
// What a history file holds, read back: every row printed, a unit's block at
// a time, a unit's blocks in turn (for replay), its alarm changes and analog
// values over a range.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/outputs/cycle_rows.h"
#include "controller/outputs/history_summary.h"
#include "controller/outputs/sink.h"
#include "controller/sqlite/database.h"

namespace controller {

// Prints the stored blocks, then the alarm changes, the analog values, the
// communication events and the commands, each oldest first: a readable line
// each, or with json one JSON object per line. Throws StartupError for a file
// that is not a history.
void print_history(const std::string& path, bool json, std::ostream& out);

// The block of the unit stored last at or before the time; none when the
// file holds none. Throws StartupError for a file that is not a history.
std::optional<std::string> stored_block(const std::string& path, unsigned device_id,
                                        const LocalTime& time);

// Which stored rows a reader takes: one unit or all, from and to a time
// (ISO 8601 as the history prints it; empty: no bound), both included.
struct HistoryRange {
  std::optional<unsigned> device_id;
  std::string from;
  std::string to;
};

// A stored block as read back whole, with the row it was stored in.
struct ReadBlock {
  long long row = 0;
  BlockRow block;
};

// The blocks of one unit in the order they were stored, each rebuilt whole
// and read one at a time, so that a history of any length is read in little
// memory. Throws StartupError naming the file for a file that is not a
// history of a layout this program reads, and naming the row for a block
// that cannot be rebuilt.
class HistoryBlocks {
 public:
  HistoryBlocks(const std::string& path, const HistoryRange& range);
  ~HistoryBlocks();
  HistoryBlocks(const HistoryBlocks&) = delete;
  HistoryBlocks& operator=(const HistoryBlocks&) = delete;

  // How many blocks the range holds.
  long long Count();
  // The units the range holds blocks of, in the order of their first block.
  std::vector<unsigned> Units();
  // The next block of the range's unit into `read`; false after the last.
  bool Next(ReadBlock& read);

 private:
  class Rows;
  // The range's unit, or every unit of the cycles table.
  std::vector<unsigned> units_in_range();

  std::string path_;
  HistoryRange range_;
  int version_ = 0;  // set by the opening of db_
  sqlite::Database db_;
  long long from_;  // the range in the seconds of the cycles table
  long long to_;
  std::unique_ptr<Rows> rows_;
};

// A unit's summaries (history_summary.h), for its plots: each read is one
// range of one table, whatever the length of the history.
class HistorySummaries {
 public:
  // Throws StartupError for a file that is not a history of this layout.
  explicit HistorySummaries(const std::string& path);

  // The rows starting from `from` to `to`, oldest first; throws StartupError.
  std::vector<history::StoredSummary> Read(history::Resolution resolution, unsigned device_id,
                                           const LocalTime& from, const LocalTime& to);
  // The unit's blocks stored since its last summarized minute (the minute
  // in progress), summarized; empty when there are none.
  history::StoredSummary Unsummarized(unsigned device_id);

 private:
  std::string path_;
  int version_ = 0;  // set by the opening of db_
  sqlite::Database db_;
};

// The alarm changes and the analog values the file holds in the range, each
// oldest first.
std::vector<AlarmRow> stored_alarm_changes(const std::string& path, const HistoryRange& range);
std::vector<AnalogRow> stored_analog_values(const std::string& path, const HistoryRange& range);
// The analog reports alone, without the checked values.
std::vector<AnalogRow> stored_analog_reports(const std::string& path, const HistoryRange& range);

}  // namespace controller
