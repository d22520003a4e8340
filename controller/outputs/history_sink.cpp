#include "controller/outputs/history_sink.h"

#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "controller/log.h"
#include "controller/sqlite/error.h"
#include "controller/startup_error.h"

namespace controller {

namespace {

// What a row costs in the backlog besides its texts, roughly.
constexpr std::size_t kRowBytes = 128;

std::string time_text(const LocalTime& time) {
  return boost::posix_time::to_iso_extended_string(time);
}

// Whether the reason a file could not be opened, SQLite's, says it is
// damaged or no database at all.
bool damaged(const std::string& why) {
  // The error carries only text, so SQLite's own wording for the two codes is searched for in it.
  for (const int code : {SQLITE_CORRUPT, SQLITE_NOTADB})
    if (why.find(sqlite3_errstr(code)) != std::string::npos) return true;
  return false;
}

// PATH.damaged-TIME, free of any file.
std::string aside_name(const std::string& path) {
  const std::string stamp =
      boost::posix_time::to_iso_string(boost::posix_time::second_clock::local_time());
  std::string name = path + ".damaged-" + stamp;
  // A name that can be opened is taken. With two files set aside in the same second, the first
  // ends in the time stamp and the second in "-2".
  for (int n = 2; std::FILE* taken = std::fopen(name.c_str(), "r"); ++n) {
    std::fclose(taken);
    name = path + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  return name;
}

template <class Row>
void move_behind(std::vector<Row>& to, std::vector<Row>& from) {
  // The elements are moved, not copied, which leaves emptied rows in the source until clear
  // removes them.
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

// Drops rows from the front until the shared total fits the limit or the table is empty, and
// returns how many went. With a total of 1000, a limit of 700 and rows of 128, the total goes 872,
// 744, 616: three rows. The min keeps the unsigned total from wrapping below zero.
template <class Row>
long long drop_front(std::vector<Row>& rows, std::size_t& bytes, std::size_t limit,
                     std::size_t (*size_of)(const Row&)) {
  std::size_t count = 0;
  while (bytes > limit && count < rows.size()) bytes -= std::min(bytes, size_of(rows[count++]));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
  return static_cast<long long>(count);
}

std::size_t block_bytes(const BlockRow& row) { return kRowBytes + row.bytes.size(); }
template <class Row>
std::size_t row_bytes(const Row&) {
  return kRowBytes;
}

std::size_t bytes_of(const CycleRows& rows) {
  std::size_t bytes = 0;
  for (const auto& block : rows.blocks) bytes += block_bytes(block);
  return bytes + kRowBytes * (rows.alarms.size() + rows.analog.size() + rows.communication.size() +
                              rows.commands.size());
}

}  // namespace

void HistorySink::Open(const std::string& path, HistorySettings settings) {
  path_ = path;
  settings_ = settings;
  settings_.checkpoint_when_asked = storing_mode_ == Storing::ByTheWriter;
  try {
    store_ = std::make_unique<HistoryStore>(path, settings_);
  } catch (const StartupError& error) {
    if (!damaged(error.what())) throw;
    MoveAside(error.what());
  }
}

// Closes the file, renames it (and its write-ahead log beside it) and starts
// a new one in its place.
void HistorySink::MoveAside(const std::string& why) {
  store_.reset();
  const std::string aside = aside_name(path_);
  if (std::rename(path_.c_str(), aside.c_str()) != 0)
    throw StartupError("history " + path_ + ": " + why +
                       "; cannot move it aside: " + std::strerror(errno));
  for (const char* beside : {"-wal", "-shm"})
    std::rename((path_ + beside).c_str(), (aside + beside).c_str());
  log::warning("history " + path_ + " is damaged (" + why + "): moved to " + aside +
               ", starting a new one");
  store_ = std::make_unique<HistoryStore>(path_, settings_);
}

std::vector<AlarmRow> HistorySink::ActiveAlarms() {
  return store_ ? store_->ActiveAlarms() : std::vector<AlarmRow>();
}

void HistorySink::StoreAtCycleEnd(unsigned device_id) {
  if (storing_mode_ != Storing::AtEachCycle) return;
  std::string why;
  if (!StoreGathered(why)) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // StoreGathered has put the rows back by now. In this mode the failure is reported at once, so
    // they are given up instead of being tried again with the next cycle.
    gathered_.clear();
    gathered_bytes_ = 0;
    throw OutputError("unit " + std::to_string(device_id) + ": cannot store history: " + why);
  }
}

void HistorySink::OnCycleCompleted(const CycleCompleted& event) {
  if (!event.block.empty()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    BlockRow& row = gathered_.NewBlock();
    row.time = event.time;
    row.data_id = event.data_id;
    row.device_id = event.device_id;
    row.bytes.assign(event.block.data(), event.block.size());
    // Comes last, because trimming may erase the very row that the reference points to.
    Gathered(block_bytes(row));
  }
  StoreAtCycleEnd(event.device_id);
}

void HistorySink::OnCycleFailed(const CycleFailed& event) { StoreAtCycleEnd(event.device_id); }

void HistorySink::OnCommunicationChanged(const CommunicationChanged& event) {
  {
    // The inner scope ends the lock before StoreAtCycleEnd, which takes the same non-recursive
    // mutex again.
    const std::lock_guard<std::mutex> lock(mutex_);
    gathered_.communication.push_back(
        {time_text(event.time), event.device_id, event.online, std::string(event.reason)});
    Gathered(kRowBytes);
  }
  StoreAtCycleEnd(event.device_id);
}

void HistorySink::OnCommandCompleted(const CommandCompleted& event) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    gathered_.commands.push_back({time_text(event.time), event.device_id,
                                  std::string(event.command), std::string(event.outcome),
                                  event.acknowledged});
    Gathered(kRowBytes);
  }
  StoreAtCycleEnd(event.device_id);
}

// Only gathers: the change is stored with the rest when a cycle ends or the writer next stores.
void HistorySink::OnAlarmChanged(const AlarmChanged& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  gathered_.alarms.push_back({time_text(event.time), event.device_id, std::string(event.id),
                              std::string(event.alarm_id), std::string(event.name),
                              std::string(event.text), event.level, event.seq, event.raised});
  Gathered(kRowBytes);
}

// A checked value is stored when it differs from the one stored last under
// its ids; every analog report is stored.
void HistorySink::OnAnalogReported(const AnalogReported& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!event.report) {
    // The key holds views, and the map's transparent comparison accepts it, so strings are built
    // only for a new entry. Checked values 21.5, 21.5, 22.0 give two rows.
    const AnalogKey key{event.device_id, event.alarm_id, event.name};
    const auto last = last_values_.find(key);
    if (last != last_values_.end() && last->second == event.value) return;
    if (last != last_values_.end())
      last->second = event.value;
    else
      last_values_.emplace(
          AnalogIds{event.device_id, std::string(event.alarm_id), std::string(event.name)},
          event.value);
  }
  gathered_.analog.push_back({time_text(event.time), event.device_id, std::string(event.alarm_id),
                              std::string(event.name), event.value, event.report});
  Gathered(kRowBytes);
}

// Under the lock.
void HistorySink::Gathered(std::size_t bytes) {
  gathered_bytes_ += bytes;
  if (gathered_bytes_ > backlog_bytes_) Trim();
}

// The oldest blocks go first, then the oldest checked values and reports,
// and only then the rest. Under the lock.
void HistorySink::Trim() {
  // Each call lowers the same total, so once it fits the limit the later calls drop nothing.
  dropped_.blocks += drop_front(gathered_.blocks, gathered_bytes_, backlog_bytes_, &block_bytes);
  dropped_.analog +=
      drop_front(gathered_.analog, gathered_bytes_, backlog_bytes_, &row_bytes<AnalogRow>);
  dropped_.other +=
      drop_front(gathered_.alarms, gathered_bytes_, backlog_bytes_, &row_bytes<AlarmRow>) +
      drop_front(gathered_.communication, gathered_bytes_, backlog_bytes_,
                 &row_bytes<CommunicationRow>) +
      drop_front(gathered_.commands, gathered_bytes_, backlog_bytes_, &row_bytes<CommandRow>);
}

void HistorySink::Checkpoint() {
  if (store_) store_->CheckpointIfDue();
}

bool HistorySink::StoreGathered(std::string& why) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::swap(gathered_, storing_);
    gathered_bytes_ = 0;
  }
  if (storing_.empty() || !store_) return true;
  // At most two attempts: the second follows only when the file was found damaged and replaced,
  // and commits the same rows to the new one.
  for (int attempt = 0;; ++attempt) {
    bool file_damaged = false;
    try {
      store_->Commit(storing_);
      // Cleared only after the commit succeeded; until then these are the only copy of the rows.
      storing_.clear();
      return true;
    } catch (const sqlite::Error& error) {
      why = error.what();
      file_damaged = error.kind() == sqlite::Error::Kind::kDamaged;
    } catch (const std::exception& error) {
      why = error.what();
    }
    if (attempt != 0 || !file_damaged) break;
    try {
      MoveAside(why);
    } catch (const std::exception& error) {
      why = error.what();
      break;
    }
  }
  // What arrived meanwhile goes behind what waited.
  const std::lock_guard<std::mutex> lock(mutex_);
  // The order within each table matters: Trim takes the front as the oldest, and the store reads
  // an alarm's latest state from the order of insertion.
  move_behind(storing_.blocks, gathered_.blocks);
  move_behind(storing_.alarms, gathered_.alarms);
  move_behind(storing_.analog, gathered_.analog);
  move_behind(storing_.communication, gathered_.communication);
  move_behind(storing_.commands, gathered_.commands);
  std::swap(gathered_, storing_);
  // The total was zeroed at the swap and has since counted only the new arrivals, so the joined
  // rows are counted again.
  gathered_bytes_ = bytes_of(gathered_);
  if (gathered_bytes_ > backlog_bytes_) Trim();
  return false;
}

DroppedRows HistorySink::TakeDropped() {
  // Reading and resetting under one lock means that no dropped row is reported twice or missed.
  const std::lock_guard<std::mutex> lock(mutex_);
  DroppedRows dropped = dropped_;
  dropped_ = {};
  return dropped;
}

DroppedRows HistorySink::Waiting() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Rows being committed at this moment are in the other buffer and are not counted.
  const CycleRows& rows = gathered_;
  return {static_cast<long long>(rows.blocks.size()), static_cast<long long>(rows.analog.size()),
          static_cast<long long>(rows.alarms.size() + rows.communication.size() +
                                 rows.commands.size())};
}

}  // namespace controller
