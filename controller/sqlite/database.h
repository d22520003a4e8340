#pragma once
// One open SQLite file: opened the same way by every part that keeps one
// (WAL, synchronous=NORMAL, a busy timeout), its statements prepared once
// and kept, its transactions rolled back when their body throws.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "controller/sqlite/statement.h"

namespace controller::sqlite {

class Database {
 public:
  enum class Access {
    kRead,   // an existing file, read only
    kWrite,  // created when missing, in WAL mode
  };
  // Throws Error when the file cannot be opened as asked.
  Database(const std::string& path, Access access);
  ~Database();
  Database(Database&& other) noexcept : db_(other.db_), statements_(std::move(other.statements_)) {
    other.db_ = nullptr;
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs statements that return no rows, several separated by semicolons.
  void Execute(const std::string& sql);
  // The statement of this text, prepared at its first use and rewound for
  // every later one: a statement run often costs no preparing. The
  // reference stays valid while the database is open; only one use of a
  // text at a time.
  Statement& Cached(std::string_view sql);
  // The first column of the first row of a query; `none` without a row.
  long long Number(const std::string& sql, long long none = 0);

  int UserVersion();
  void SetUserVersion(int version);
  bool HasTable(std::string_view name);
  bool HasColumn(const std::string& table, std::string_view column);

  // Runs `body` in one write transaction, taken at once (BEGIN IMMEDIATE),
  // committed when it returns and rolled back when it throws.
  template <typename Body>
  void Transaction(Body&& body) {
    Cached("BEGIN IMMEDIATE").Run();
    try {
      body();
      Cached("COMMIT").Run();
    } catch (...) {
      Rollback();
      throw;
    }
  }

 private:
  void Rollback() noexcept;

  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

}  // namespace controller::sqlite
