#include "controller/mqtt/outbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "controller/sqlite/statement.h"
#include "controller/startup_error.h"

namespace controller::mqtt {

using sqlite::Statement;

namespace {

// The outbox keeps its own table, apart from any history in the same file.
// AUTOINCREMENT keeps the highest number ever used, so numbers are never
// reused once the outbox has emptied.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS mqtt_outbox ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL, payload BLOB NOT NULL)";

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

}  // namespace

Outbox::Outbox(const std::string& path, long long max_messages) : max_messages_(max_messages) {
  try {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error(db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_busy_timeout(db_, 5000);
    execute(db_, "PRAGMA journal_mode=WAL");
    execute(db_, "PRAGMA synchronous=NORMAL");
    execute(db_, kSchema);
    count_ = single_integer(db_, "SELECT count(*) FROM mqtt_outbox");
    last_seq_ = single_integer(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'mqtt_outbox'");
  } catch (const std::exception& error) {
    sqlite3_close(db_);
    throw StartupError("cannot use " + path + " as the MQTT outbox: " + error.what());
  }
}

Outbox::~Outbox() { sqlite3_close(db_); }

long long Outbox::DropOldest(long long count) {
  Statement drop(db_,
             "DELETE FROM mqtt_outbox WHERE seq IN"
             " (SELECT seq FROM mqtt_outbox ORDER BY seq LIMIT ?)");
  drop.Bind(1, count).Next();
  const long long dropped = sqlite3_changes(db_);
  count_ -= dropped;
  return dropped;
}

Outbox::Added Outbox::Add(const std::string& topic,
                          const std::function<std::string(long long)>& payload_of) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Added added;
  if (count_ >= max_messages_) added.dropped = DropOldest(std::max(count_ - max_messages_ + 1, max_messages_ / 10));
  added.seq = last_seq_ + 1;
  Statement insert(db_, "INSERT INTO mqtt_outbox (seq, topic, payload) VALUES (?, ?, ?)");
  insert.Bind(1, added.seq).Bind(2, topic).Bind(3, payload_of(added.seq)).Next();
  last_seq_ = added.seq;
  count_ += 1;
  return added;
}

std::vector<OutboxMessage> Outbox::After(long long seq, std::size_t limit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Statement select(db_, "SELECT seq, topic, payload FROM mqtt_outbox WHERE seq > ? ORDER BY seq LIMIT ?");
  select.Bind(1, seq).Bind(2, static_cast<long long>(limit));
  std::vector<OutboxMessage> messages;
  while (select.Next()) messages.push_back({select.Integer(0), select.Blob(1), select.Blob(2)});
  return messages;
}

void Outbox::Remove(long long seq) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Statement remove(db_, "DELETE FROM mqtt_outbox WHERE seq = ?");
  remove.Bind(1, seq).Next();
  count_ -= sqlite3_changes(db_);
}

long long Outbox::Count() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace controller::mqtt
