#include "controller/mqtt/outbox.h"

#include <algorithm>

#include "controller/startup_error.h"

namespace controller::mqtt {

namespace {

// The outbox keeps its own table, apart from any history in the same file.
// AUTOINCREMENT keeps the highest number ever used, so numbers are never
// reused once the outbox has emptied.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS mqtt_outbox ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL, payload BLOB NOT NULL)";

sqlite::Database open_outbox(const std::string& path) {
  try {
    sqlite::Database db(path, sqlite::Database::Access::kWrite);
    db.Execute(kSchema);
    return db;
  } catch (const std::exception& error) {
    throw StartupError("cannot use " + path + " as the MQTT outbox: " + error.what());
  }
}

}  // namespace

Outbox::Outbox(const std::string& path, long long max_messages)
    : db_(open_outbox(path)), max_messages_(max_messages) {
  try {
    count_ = db_.Number("SELECT count(*) FROM mqtt_outbox");
    last_seq_ = db_.Number("SELECT seq FROM sqlite_sequence WHERE name = 'mqtt_outbox'");
  } catch (const std::exception& error) {
    throw StartupError("cannot use " + path + " as the MQTT outbox: " + error.what());
  }
}

Outbox::~Outbox() = default;

// The caller holds the mutex. The count falls by the rows really deleted, which can be fewer than
// asked for.
long long Outbox::DropOldest(long long count) {
  sqlite::Statement& drop = db_.Cached(
      "DELETE FROM mqtt_outbox WHERE seq IN (SELECT seq FROM mqtt_outbox ORDER BY seq LIMIT ?)");
  drop.Bind(1, count).Run();
  const long long dropped = drop.Changes();
  count_ -= dropped;
  return dropped;
}

Outbox::Added Outbox::Add(const std::string& topic,
                          const std::function<std::string(long long)>& payload_of) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Added added;
  if (count_ >= max_messages_)
    added.dropped = DropOldest(std::max(count_ - max_messages_ + 1, max_messages_ / 10));
  added.seq = last_seq_ + 1;
  added.payload = payload_of(added.seq);
  db_.Cached("INSERT INTO mqtt_outbox (seq, topic, payload) VALUES (?, ?, ?)")
      .Bind(1, added.seq)
      .Bind(2, topic)
      .Bind(3, added.payload)
      .Run();
  last_seq_ = added.seq;
  count_ += 1;
  return added;
}

std::vector<OutboxMessage> Outbox::After(long long seq, std::size_t limit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  sqlite::Statement& select =
      db_.Cached("SELECT seq, topic, payload FROM mqtt_outbox WHERE seq > ? ORDER BY seq LIMIT ?");
  select.Bind(1, seq).Bind(2, static_cast<long long>(limit));
  std::vector<OutboxMessage> messages;
  while (select.Next()) messages.push_back({select.Integer(0), select.Blob(1), select.Blob(2)});
  return messages;
}

void Outbox::Remove(long long seq) {
  const std::lock_guard<std::mutex> lock(mutex_);
  sqlite::Statement& remove = db_.Cached("DELETE FROM mqtt_outbox WHERE seq = ?");
  remove.Bind(1, seq).Run();
  // A message that `DropOldest` already took changes no row, and the count stays right.
  count_ -= remove.Changes();
}

long long Outbox::Count() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace controller::mqtt
