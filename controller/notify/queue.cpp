#include "controller/notify/queue.h"

#include <algorithm>

#include "controller/input_text.h"
#include "controller/startup_error.h"

namespace controller::notify {

namespace {

// AUTOINCREMENT keeps the highest number ever used, so numbers are never
// reused once the queue has emptied.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS notify_events ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " level INTEGER NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS notify_positions (target TEXT PRIMARY KEY, seq INTEGER NOT NULL)";

[[noreturn]] void refuse(const std::string& path, const std::exception& error) {
  throw StartupError("cannot use " + path + " as the notification queue: " + error.what());
}

sqlite::Database open_queue(const std::string& path) {
  try {
    sqlite::Database db(path, sqlite::Database::Access::kWrite);
    db.Execute(kSchema);
    return db;
  } catch (const std::exception& error) {
    refuse(path, error);
  }
}

// The positions of the given targets only, a new one after the last event.
void keep_positions(sqlite::Database& db, const std::vector<std::string>& keys,
                    long long last_seq) {
  db.Transaction([&] {
    db.Execute("CREATE TEMP TABLE kept (target TEXT PRIMARY KEY)");
    for (const auto& key : keys) {
      db.Cached("INSERT OR IGNORE INTO kept VALUES (?)").Bind(1, key).Run();
      db.Cached("INSERT OR IGNORE INTO notify_positions (target, seq) VALUES (?, ?)")
          .Bind(1, key)
          .Bind(2, last_seq)
          .Run();
    }
    db.Execute("DELETE FROM notify_positions WHERE target NOT IN (SELECT target FROM kept)");
    db.Execute("DROP TABLE kept");
  });
}

std::string time_of(const std::string& record) {
  Json::Value value;
  std::string reason;
  return parse_json(record, value, reason) && value.isObject() ? value["time"].asString() : "";
}

}  // namespace

Queue::Queue(const std::string& path, long long max_events,
             const std::vector<std::string>& target_keys)
    : db_(open_queue(path)), max_events_(max_events) {
  try {
    count_ = db_.Number("SELECT count(*) FROM notify_events");
    last_seq_ = db_.Number("SELECT seq FROM sqlite_sequence WHERE name = 'notify_events'");
    keep_positions(db_, target_keys, last_seq_);
    RemoveDelivered();
  } catch (const std::exception& error) {
    refuse(path, error);
  }
}

Queue::~Queue() = default;

// Only the first and the last of them are read, for the warning.
Queue::Dropped Queue::DropOldest(long long count) {
  Dropped dropped;
  sqlite::Statement& range = db_.Cached(
      "SELECT count(*), min(seq), max(seq) FROM (SELECT seq FROM notify_events ORDER BY seq LIMIT "
      "?)");
  range.Bind(1, count);
  if (range.Next()) {
    dropped.count = range.Integer(0);
    dropped.first_seq = range.Integer(1);
    dropped.last_seq = range.Integer(2);
  }
  range.Rewind();
  if (dropped.count == 0) return dropped;
  sqlite::Statement& record = db_.Cached("SELECT record FROM notify_events WHERE seq = ?");
  dropped.first_time = time_of(record.Bind(1, dropped.first_seq).Next() ? record.Blob(0) : "");
  record.Rewind();
  dropped.last_time = time_of(record.Bind(1, dropped.last_seq).Next() ? record.Blob(0) : "");
  record.Rewind();
  sqlite::Statement& drop = db_.Cached("DELETE FROM notify_events WHERE seq <= ?");
  drop.Bind(1, dropped.last_seq).Run();
  count_ -= drop.Changes();
  return dropped;
}

Queue::Dropped Queue::Add(QueuedEvent event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Dropped dropped;
  if (count_ >= max_events_)
    dropped = DropOldest(std::max(count_ - max_events_ + 1, max_events_ / 10));
  db_.Cached(
         "INSERT INTO notify_events (seq, device_id, kind, level, record) VALUES (?, ?, ?, ?, ?)")
      .Bind(1, last_seq_ + 1)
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
  sqlite::Statement& select = db_.Cached(
      "SELECT seq, device_id, kind, level, record FROM notify_events WHERE seq > ? ORDER BY seq "
      "LIMIT ?");
  select.Bind(1, seq).Bind(2, static_cast<long long>(limit));
  std::vector<QueuedEvent> events;
  while (select.Next())
    events.push_back({select.Integer(0), static_cast<unsigned>(select.Integer(1)),
                      static_cast<EventKind>(select.Integer(2)),
                      static_cast<int>(select.Integer(3)), select.Blob(4)});
  return events;
}

long long Queue::Position(const std::string& target_key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  sqlite::Statement& select = db_.Cached("SELECT seq FROM notify_positions WHERE target = ?");
  select.Bind(1, target_key);
  // An unknown target begins after the newest event.
  const long long position = select.Next() ? select.Integer(0) : last_seq_;
  select.Rewind();
  return position;
}

void Queue::SetPosition(const std::string& target_key, long long seq) {
  const std::lock_guard<std::mutex> lock(mutex_);
  db_.Cached("INSERT OR REPLACE INTO notify_positions (target, seq) VALUES (?, ?)")
      .Bind(1, target_key)
      .Bind(2, seq)
      .Run();
  RemoveDelivered();
}

void Queue::RemoveDelivered() {
  sqlite::Statement& remove = db_.Cached(
      "DELETE FROM notify_events WHERE seq <= (SELECT coalesce(min(seq), ?) FROM "
      "notify_positions)");
  remove.Bind(1, last_seq_).Run();
  count_ -= remove.Changes();
}

long long Queue::Count() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace controller::notify
