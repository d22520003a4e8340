#include "controller/outputs/history_summary.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "controller/control/main_values.h"
#include "controller/outputs/history_cycles.h"

namespace controller::history {

namespace {

// Stored per value, in the machine's byte order: its count, then, in the
// compact form, its minimum and maximum as whole tenths (every plotted value
// is one, see below) and its average in single precision; in the wide form,
// used where a minimum or maximum is no 16-bit number of tenths, all three
// in single precision.
constexpr std::size_t kCompactValueBytes =
    sizeof(std::uint32_t) + 2 * sizeof(std::int16_t) + sizeof(float);
constexpr std::size_t kWideValueBytes = sizeof(std::uint32_t) + 3 * sizeof(float);
// With seven labels a compact summary takes 7 * 12 = 84 bytes and a wide one 7 * 16 = 112. The
// length alone tells the forms apart when reading, so another number of labels makes the stored
// rows unreadable.
constexpr std::size_t kCompactBytes = kSummarized * kCompactValueBytes;
constexpr std::size_t kWideBytes = kSummarized * kWideValueBytes;

template <typename T>
void put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Copies bytewise because a value may lie unaligned in the blob. Nothing is checked against the
// end here; decode_summary checks the whole length first.
template <typename T>
T take(std::string_view bytes, std::size_t& at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

// A label listed twice is found at its first index, so the second one fails the check and the
// build stops.
constexpr bool labels_are_main_values() {
  for (std::size_t i = 0; i < kSummarized; ++i)
    if (summarized_index(kSummarizedLabels[i]) != i) return false;
  return true;
}
static_assert(labels_are_main_values(), "each summarized label once");

long long start_of(long long time, Resolution resolution) {
  const long long size = seconds_of(resolution);
  // The remainder of a negative time is negative in C++, so the size is added before the second %.
  // For minutes, 125 gives 120 and -5 gives -60.
  return time - ((time % size) + size) % size;
}

}  // namespace

void ValueSummary::Add(double value) {
  if (count == 0) {
    min = max = mean = value;
  } else {
    min = std::min(min, value);
    max = std::max(max, value);
    // Moves the mean by the new value's share, so no growing sum is kept: a mean of 20 over one
    // value and a new 23 give 20 + 3 / 2 = 21.5. The count must still be the old one here.
    mean += (value - mean) / (count + 1);
  }
  ++count;
}

void ValueSummary::Merge(const ValueSummary& other) {
  if (other.count == 0) return;
  if (count == 0) {
    *this = other;
    return;
  }
  min = std::min(min, other.min);
  max = std::max(max, other.max);
  // Weights each mean by its count: 2 values at 20 and 6 at 24 give (40 + 144) / 8 = 23. Both
  // means are needed with their old counts, so count is raised last.
  const double total = static_cast<double>(count) + other.count;
  mean = (mean * count + other.mean * other.count) / total;
  count += other.count;
}

void Summary::Add(long long seq, std::string_view block) {
  // empty() tests first_seq for 0, so seq must not be 0. The range grows even when the block
  // yields no numbers, which marks the row as summarized.
  if (empty()) first_seq = seq;
  last_seq = seq;
  const std::array<double, kSummarized> block_values = summarized_values(block);
  for (std::size_t i = 0; i < kSummarized; ++i)
    if (!std::isnan(block_values[i])) values[i].Add(block_values[i]);
}

void Summary::Merge(const Summary& other) {
  if (other.empty()) return;
  if (empty()) {
    *this = other;
    return;
  }
  first_seq = std::min(first_seq, other.first_seq);
  last_seq = std::max(last_seq, other.last_seq);
  for (std::size_t i = 0; i < kSummarized; ++i) values[i].Merge(other.values[i]);
}

const char* table_of(Resolution resolution) {
  return resolution == Resolution::kMinute ? "summary_minutes" : "summary_hours";
}

namespace {

// The value as whole tenths, when it is one a 16-bit number holds.
std::optional<std::int16_t> tenths_of(double value) {
  // 21.5 gives 215; 21.54 gives none, being 0.4 off a whole tenth. The small tolerance absorbs
  // binary rounding, and the negated range test also turns NaN away before the cast.
  const double tenths = std::round(value * 10);
  if (!(tenths >= INT16_MIN && tenths <= INT16_MAX) || std::abs(tenths - value * 10) > 1e-3)
    return std::nullopt;
  return static_cast<std::int16_t>(tenths);
}

// One value that does not fit puts the whole summary in the wide form.
bool fits_compact(const Summary& summary) {
  for (const ValueSummary& value : summary.values)
    if (value.count != 0 && (!tenths_of(value.min) || !tenths_of(value.max))) return false;
  return true;
}

}  // namespace

std::string encode_summary(const Summary& summary) {
  const bool compact = fits_compact(summary);
  std::string bytes;
  bytes.reserve(compact ? kCompactBytes : kWideBytes);
  for (const ValueSummary& value : summary.values) {
    put(bytes, value.count);
    if (compact) {
      // fits_compact has checked every value with a count, so the optional holds one; values
      // without a count were not checked and get 0.
      put(bytes, value.count == 0 ? std::int16_t{0} : *tenths_of(value.min));
      put(bytes, value.count == 0 ? std::int16_t{0} : *tenths_of(value.max));
      put(bytes, static_cast<float>(value.mean));
    } else {
      // The wide form has the mean between minimum and maximum, the compact form has it last;
      // decode_summary must read each in the same order.
      put(bytes, static_cast<float>(value.min));
      put(bytes, static_cast<float>(value.mean));
      put(bytes, static_cast<float>(value.max));
    }
  }
  return bytes;
}

Summary decode_summary(std::string_view bytes, long long first_seq, long long last_seq) {
  const bool compact = bytes.size() == kCompactBytes;
  if (!compact && bytes.size() != kWideBytes)
    throw std::runtime_error("a summary of " + std::to_string(bytes.size()) + " bytes, not " +
                             std::to_string(kCompactBytes) + " or " + std::to_string(kWideBytes));
  Summary summary;
  summary.first_seq = first_seq;
  summary.last_seq = last_seq;
  std::size_t at = 0;
  for (ValueSummary& value : summary.values) {
    value.count = take<std::uint32_t>(bytes, at);
    if (compact) {
      value.min = take<std::int16_t>(bytes, at) / 10.0;
      value.max = take<std::int16_t>(bytes, at) / 10.0;
      value.mean = take<float>(bytes, at);
    } else {
      value.min = take<float>(bytes, at);
      value.mean = take<float>(bytes, at);
      value.max = take<float>(bytes, at);
    }
  }
  return summary;
}

std::array<double, kSummarized> summarized_values(std::string_view block) {
  std::array<double, kSummarized> values;
  values.fill(std::numeric_limits<double>::quiet_NaN());
  // A block of another size cannot be read as the structure, so all its values stay NaN and none
  // is counted.
  if (block.size() != sizeof(Kivrel_Data_t)) return values;
  Kivrel_Data_t data;
  std::memcpy(&data, block.data(), sizeof data);
  for (std::size_t i = 0; i < kSummarized; ++i) {
    const Json::Value value = main_value_of(data, kSummarizedLabels[i]);
    if (value.isNumeric()) values[i] = value.asDouble();
  }
  return values;
}

void Summarizer::Add(sqlite::Database& db, unsigned device_id, long long time, long long seq,
                     std::string_view block) {
  Minute& minute = units_[device_id];
  const long long start = start_of(time, Resolution::kMinute);
  // An earlier minute, after the clock was set back, also ends the open one; merge_row then adds
  // to the row already stored.
  if (!minute.summary.empty() && minute.start != start) Write(db, device_id, minute);
  minute.start = start;
  minute.summary.Add(seq, block);
}

void Summarizer::Flush(sqlite::Database& db) {
  for (auto& [device_id, minute] : units_) Write(db, device_id, minute);
}

namespace {

// Merges the summary into the unit's row of the table that starts then.
void merge_row(sqlite::Database& db, Resolution resolution, unsigned device_id, long long start,
               Summary summary) {
  const std::string table = table_of(resolution);
  sqlite::Statement& stored = db.Cached("SELECT first_seq, last_seq, summary FROM " + table +
                                        " WHERE device_id = ? AND start = ?");
  stored.Bind(1, static_cast<long long>(device_id)).Bind(2, start);
  // The stored row is decoded into the summary before the statement is rewound, since the blob
  // view points into the statement's current row.
  if (stored.Next())
    summary.Merge(decode_summary(stored.BlobView(2), stored.Integer(0), stored.Integer(1)));
  stored.Rewind();
  const std::string bytes = encode_summary(summary);
  // Replacing needs a table that is unique on device_id and start; otherwise a second row would
  // appear.
  db.Cached("INSERT OR REPLACE INTO " + table +
            " (device_id, start, first_seq, last_seq, summary) VALUES (?, ?, ?, ?, ?)")
      .Bind(1, static_cast<long long>(device_id))
      .Bind(2, start)
      .Bind(3, summary.first_seq)
      .Bind(4, summary.last_seq)
      .BindBlob(5, bytes)
      .Run();
}

}  // namespace

void Summarizer::Write(sqlite::Database& db, unsigned device_id, Minute& minute) {
  if (minute.summary.empty()) return;
  // Only what came since the last write is merged into both rows, so a minute written in two parts
  // counts once in its hour. A minute starting at 7260 goes to the hour at 7200.
  merge_row(db, Resolution::kMinute, device_id, minute.start, minute.summary);
  merge_row(db, Resolution::kHour, device_id, start_of(minute.start, Resolution::kHour),
            minute.summary);
  // Without this reset the next write would count the same blocks again.
  minute.summary = Summary();
}

void summarize_the_rest(sqlite::Database& db) {
  std::vector<long long> device_ids;
  {
    sqlite::Statement units(db.handle(),
                            "SELECT DISTINCT device_id FROM cycles WHERE length IS NOT NULL");
    while (units.Next()) device_ids.push_back(units.Integer(0));
  }
  Summarizer summarizer;
  const Coding coding = coding_of(db.UserVersion());
  for (const long long device_id : device_ids) {
    const long long last = db.Number("SELECT last_seq FROM summary_minutes WHERE device_id = " +
                                     std::to_string(device_id) + " ORDER BY start DESC LIMIT 1");
    const long long keyframe =
        db.Number("SELECT max(seq) FROM cycles WHERE device_id = " + std::to_string(device_id) +
                      " AND length IS NOT NULL AND seq <= (SELECT min(seq) FROM cycles"
                      " WHERE device_id = " +
                      std::to_string(device_id) + " AND seq > " + std::to_string(last) + ")",
                  -1);
    if (keyframe < 0) continue;
    sqlite::Statement rows(db.handle(),
                           "SELECT seq, time, length, change FROM cycles"
                           " WHERE device_id = ? AND seq >= ? ORDER BY seq");
    rows.Bind(1, device_id).Bind(2, keyframe);
    BlockRebuilder blocks(coding);
    const auto unit = static_cast<unsigned>(device_id);
    while (rows.Next()) {
      const auto block = blocks.Next(unit, rows.Integer(1), !rows.IsNull(2), rows.BlobView(3));
      if (block && rows.Integer(0) > last)
        summarizer.Add(db, unit, rows.Integer(1), rows.Integer(0), *block);
    }
  }
  summarizer.Flush(db);
}

std::vector<StoredSummary> read_summaries(sqlite::Database& db, Resolution resolution,
                                          unsigned device_id, long long from, long long to) {
  sqlite::Statement& rows = db.Cached(
      std::string("SELECT start, first_seq, last_seq, summary FROM ") + table_of(resolution) +
      " WHERE device_id = ? AND start >= ? AND start <= ?"
      " ORDER BY start");
  rows.Bind(1, static_cast<long long>(device_id)).Bind(2, from).Bind(3, to);
  std::vector<StoredSummary> summaries;
  while (rows.Next())
    summaries.push_back(
        {rows.Integer(0), decode_summary(rows.BlobView(3), rows.Integer(1), rows.Integer(2))});
  return summaries;
}

}  // namespace controller::history
