#include "controller/notify/queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "controller/input_text.h"
#include "controller/sqlite/statement.h"
#include "controller/startup_error.h"

namespace controller::notify {

using sqlite::Statement;

namespace {

// AUTOINCREMENT keeps the highest number ever used, so numbers are never
// reused once the queue has emptied.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS notify_events ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " level INTEGER NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS notify_positions (target TEXT PRIMARY KEY, seq INTEGER NOT NULL)";

void execute(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

long long single_integer(sqlite3* db, const char* sql) {
  Statement query(db, sql);
  return query.Next() ? query.Integer(0) : 0;
}

// The positions of the given targets only, a new one after the last event.
void keep_positions(sqlite3* db, const std::vector<std::string>& keys, long long last_seq) {
  execute(db, "BEGIN");
  execute(db, "CREATE TEMP TABLE kept (target TEXT PRIMARY KEY)");
  Statement keep(db, "INSERT OR IGNORE INTO kept VALUES (?)");
  Statement add(db, "INSERT OR IGNORE INTO notify_positions (target, seq) VALUES (?, ?)");
  for (const auto& key : keys) {
    keep.Bind(1, key).Run();
    add.Bind(1, key).Bind(2, last_seq).Run();
  }
  execute(db, "DELETE FROM notify_positions WHERE target NOT IN (SELECT target FROM kept)");
  execute(db, "DROP TABLE kept");
  execute(db, "COMMIT");
}

std::string time_of(const std::string& record) {
  Json::Value value;
  std::string reason;
  return parse_json(record, value, reason) && value.isObject() ? value["time"].asString() : "";
}

}  // namespace

Queue::Queue(const std::string& path, long long max_events, const std::vector<std::string>& target_keys)
    : max_events_(max_events) {
  try {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error(db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_busy_timeout(db_, 5000);
    execute(db_, "PRAGMA journal_mode=WAL");
    execute(db_, "PRAGMA synchronous=NORMAL");
    execute(db_, kSchema);
    count_ = single_integer(db_, "SELECT count(*) FROM notify_events");
    last_seq_ = single_integer(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'notify_events'");
    keep_positions(db_, target_keys, last_seq_);
    RemoveDelivered();
  } catch (const std::exception& error) {
    sqlite3_close(db_);
    throw StartupError("cannot use " + path + " as the notification queue: " + error.what());
  }
}

Queue::~Queue() { sqlite3_close(db_); }

Queue::Dropped Queue::DropOldest(long long count) {
  Dropped dropped;
  Statement oldest(db_, "SELECT seq, record FROM notify_events ORDER BY seq LIMIT ?");
  oldest.Bind(1, count);
  while (oldest.Next()) {
    if (dropped.count == 0) {
      dropped.first_seq = oldest.Integer(0);
      dropped.first_time = time_of(oldest.Blob(1));
    }
    dropped.last_seq = oldest.Integer(0);
    dropped.last_time = time_of(oldest.Blob(1));
    ++dropped.count;
  }
  Statement drop(db_, "DELETE FROM notify_events WHERE seq <= ?");
  drop.Bind(1, dropped.last_seq).Run();
  count_ -= sqlite3_changes(db_);
  return dropped;
}

Queue::Dropped Queue::Add(QueuedEvent event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Dropped dropped;
  if (count_ >= max_events_)
    dropped = DropOldest(std::max(count_ - max_events_ + 1, max_events_ / 10));
  Statement insert(db_,
                   "INSERT INTO notify_events (seq, device_id, kind, level, record) VALUES (?, ?, ?, ?, ?)");
  insert.Bind(1, last_seq_ + 1)
      .Bind(2, static_cast<long long>(event.device_id))
      .Bind(3, static_cast<long long>(event.kind))
      .Bind(4, static_cast<long long>(event.level))
      .BindBlob(5, event.record)
      .Run();
  last_seq_ += 1;
  count_ += 1;
  return dropped;
}

std::vector<QueuedEvent> Queue::After(long long seq, std::size_t limit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Statement select(db_,
                   "SELECT seq, device_id, kind, level, record FROM notify_events WHERE seq > ?"
                   " ORDER BY seq LIMIT ?");
  select.Bind(1, seq).Bind(2, static_cast<long long>(limit));
  std::vector<QueuedEvent> events;
  while (select.Next())
    events.push_back({select.Integer(0), static_cast<unsigned>(select.Integer(1)),
                      static_cast<EventKind>(select.Integer(2)), static_cast<int>(select.Integer(3)),
                      select.Blob(4)});
  return events;
}

long long Queue::Position(const std::string& target_key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Statement select(db_, "SELECT seq FROM notify_positions WHERE target = ?");
  select.Bind(1, target_key);
  return select.Next() ? select.Integer(0) : last_seq_;
}

void Queue::SetPosition(const std::string& target_key, long long seq) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Statement update(db_, "INSERT OR REPLACE INTO notify_positions (target, seq) VALUES (?, ?)");
  update.Bind(1, target_key).Bind(2, seq).Run();
  RemoveDelivered();
}

void Queue::RemoveDelivered() {
  Statement remove(db_,
                   "DELETE FROM notify_events WHERE seq <= (SELECT coalesce(min(seq), ?) FROM notify_positions)");
  remove.Bind(1, last_seq_).Run();
  count_ -= sqlite3_changes(db_);
}

long long Queue::Count() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace controller::notify
