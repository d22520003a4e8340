#include "controller/mqtt/outbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "controller/startup_error.h"

namespace controller::mqtt {

namespace {

// The outbox keeps its own table, apart from any history in the same file.
// AUTOINCREMENT keeps the highest number ever used, so numbers are never
// reused once the outbox has emptied.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS mqtt_outbox ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL, payload BLOB NOT NULL)";

class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Query() { sqlite3_finalize(statement_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int index, long long number) {
    sqlite3_bind_int64(statement_, index, number);
    return *this;
  }
  Query& Bind(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  bool Next() {
    const int status = sqlite3_step(statement_);
    if (status != SQLITE_ROW && status != SQLITE_DONE)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return status == SQLITE_ROW;
  }
  long long Integer(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string Text(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes == nullptr ? std::string()
                            : std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

void execute(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

long long single_integer(sqlite3* db, const char* sql) {
  Query query(db, sql);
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
  Query drop(db_,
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
  Query insert(db_, "INSERT INTO mqtt_outbox (seq, topic, payload) VALUES (?, ?, ?)");
  insert.Bind(1, added.seq).Bind(2, topic).Bind(3, payload_of(added.seq)).Next();
  last_seq_ = added.seq;
  count_ += 1;
  return added;
}

std::vector<OutboxMessage> Outbox::After(long long seq, std::size_t limit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Query select(db_, "SELECT seq, topic, payload FROM mqtt_outbox WHERE seq > ? ORDER BY seq LIMIT ?");
  select.Bind(1, seq).Bind(2, static_cast<long long>(limit));
  std::vector<OutboxMessage> messages;
  while (select.Next()) messages.push_back({select.Integer(0), select.Text(1), select.Text(2)});
  return messages;
}

void Outbox::Remove(long long seq) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Query remove(db_, "DELETE FROM mqtt_outbox WHERE seq = ?");
  remove.Bind(1, seq).Next();
  count_ -= sqlite3_changes(db_);
}

long long Outbox::Count() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace controller::mqtt
