#include "controller/sqlite/database.h"

namespace controller::sqlite {

Database::Database(const std::string& path, Access access) {
  const int flags =
      access == Access::kRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const Error error(db_);
    sqlite3_close(db_);
    throw error;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  if (access == Access::kRead) return;
  try {
    // journal_mode answers with a row: Execute steps it like any other.
    Execute("PRAGMA journal_mode=WAL");
    Execute("PRAGMA synchronous=NORMAL");
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

Database::~Database() {
  // Statements are finalised first: sqlite3_close refuses to close a connection that still has
  // some. After a move db_ is null, and closing null does nothing.
  statements_.clear();
  sqlite3_close(db_);
}

void Database::Execute(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  const Error error(sqlite3_extended_errcode(db_),
                    message != nullptr ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  throw error;
}

Statement& Database::Cached(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    auto statement = std::make_unique<Statement>(db_, std::string(sql).c_str());
    found = statements_.emplace(std::string(sql), std::move(statement)).first;
  } else {
    // Also clears the bindings, so a parameter not bound again is NULL rather than the last use's
    // value.
    found->second->Rewind();
  }
  return *found->second;
}

long long Database::Number(const std::string& sql, long long none) {
  Statement query(db_, sql.c_str());
  // A first row holding NULL gives `none` too, as max() over an empty table does.
  return query.Next() && !query.IsNull(0) ? query.Integer(0) : none;
}

int Database::UserVersion() { return static_cast<int>(Number("PRAGMA user_version")); }

void Database::SetUserVersion(int version) {
  Execute("PRAGMA user_version = " + std::to_string(version));
}

bool Database::HasTable(std::string_view name) {
  Statement query(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  query.Bind(1, name);
  return query.Next();
}

bool Database::HasColumn(const std::string& table, std::string_view column) {
  // Column 1 of table_info is the column's name. An unknown table gives no rows and so false. The
  // table's name goes into the SQL as it stands, so it must be a plain identifier.
  Statement columns(db_, ("PRAGMA table_info(" + table + ")").c_str());
  while (columns.Next())
    if (columns.Text(1) == column) return true;
  return false;
}

// The result is ignored: SQLite may have rolled back by itself after the failure, and then this
// one fails harmlessly.
void Database::Rollback() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace controller::sqlite
