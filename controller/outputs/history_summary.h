#pragma once
// The history's summaries: per unit, a row for each minute and each hour
// with the count, minimum, average and maximum of every plotted value over
// the blocks stored in it, written as the blocks are stored. A plot of any
// span reads one range of them, so its cost follows the span and its
// points, not the length of the history; the blocks themselves stay exact
// in the cycles table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "controller/sqlite/database.h"

namespace controller::history {

// The plotted values, by their main values' labels, in the order of a
// summary's entries.
inline constexpr const char* kSummarizedLabels[] = {
    "Return-air temperature",
    "Supply-air temperature",
    "Return-air temperature set point",
    "Supply-air temperature set point",
    "Return-air humidity",
    "Supply-air humidity",
    "Humidity set point",
};
inline constexpr std::size_t kSummarized = std::size(kSummarizedLabels);

// The entry of a label; kSummarized for one not summarized.
constexpr std::size_t summarized_index(std::string_view label) {
  for (std::size_t i = 0; i < kSummarized; ++i)
    if (label == kSummarizedLabels[i]) return i;
  return kSummarized;
}

struct ValueSummary {
  std::uint32_t count = 0;  // blocks with the value; 0: none, the rest is meaningless
  double min = 0;
  double mean = 0;
  double max = 0;

  void Add(double value);
  void Merge(const ValueSummary& other);
};

// The values of a minute or an hour.
struct Summary {
  long long first_seq = 0;  // the cycles rows it covers, from and to
  long long last_seq = 0;
  std::array<ValueSummary, kSummarized> values{};

  bool empty() const { return first_seq == 0; }
  // Adds the plotted values of the whole block stored in the row.
  void Add(long long seq, std::string_view block);
  void Merge(const Summary& other);
};

// The tables, each row one unit's minute or hour from its start in seconds.
enum class Resolution { kMinute, kHour };
inline constexpr long long seconds_of(Resolution resolution) {
  return resolution == Resolution::kMinute ? 60 : 3600;
}
const char* table_of(Resolution resolution);
// How long the rows are kept, or --history-keep when that is longer: the
// minutes for a month (the hour's and the day's plots), the hours for ten
// years (the week's, month's and year's).
inline constexpr long long kept_seconds(Resolution resolution) {
  return resolution == Resolution::kMinute ? 31LL * 86400 : 10LL * 366 * 86400;
}

// The summary's bytes as stored, and back; decode throws std::runtime_error
// for bytes of another length.
std::string encode_summary(const Summary& summary);
Summary decode_summary(std::string_view bytes, long long first_seq, long long last_seq);

// The plotted values of a whole data block; a value the block does not
// show as a number is NaN.
std::array<double, kSummarized> summarized_values(std::string_view block);

// The writer's side: what each unit's current minute holds so far, written
// when the minute ends and merged into its hour's row then; each merged into
// what a row of the same minute or hour holds already (the controller was
// restarted within it). An hour's row is always the sum of its minutes'.
class Summarizer {
 public:
  // Adds a stored block. Runs inside the writer's transaction.
  void Add(sqlite::Database& db, unsigned device_id, long long time, long long seq,
           std::string_view block);
  // Writes every unit's current minute as it stands.
  void Flush(sqlite::Database& db);
  // Forgets what was not written (its transaction was rolled back).
  void Forget() { units_.clear(); }

 private:
  struct Minute {
    long long start = 0;
    Summary summary;
  };
  void Write(sqlite::Database& db, unsigned device_id, Minute& minute);

  std::map<unsigned, Minute> units_;
};

// Summarizes the blocks stored after the last summarized one of each unit
// (a file of an older layout, or a controller that stopped within a
// minute), rebuilding them from their keyframes. Runs inside a transaction.
void summarize_the_rest(sqlite::Database& db);

struct StoredSummary {
  long long start = 0;
  Summary summary;
};
// The unit's rows starting from `from` to `to`, oldest first.
std::vector<StoredSummary> read_summaries(sqlite::Database& db, Resolution resolution,
                                          unsigned device_id, long long from, long long to);

}  // namespace controller::history
