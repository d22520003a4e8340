#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace controller::sqlite {

// A failure of the database, with what it means for the file: full (the
// disk or the file's limit; writing may resume when space returns), damaged
// (SQLite found the file corrupt or not a database), or anything else.
class Error : public std::runtime_error {
 public:
  enum class Kind { kFull, kDamaged, kOther };

  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // The last failure of the connection.
  explicit Error(sqlite3* db)
      : Error(db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM,
              db != nullptr ? sqlite3_errmsg(db) : "out of memory") {}

  int code() const { return code_; }
  Kind kind() const {
    switch (code_ & 0xff) {
      case SQLITE_FULL: return Kind::kFull;
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB: return Kind::kDamaged;
      default: return Kind::kOther;
    }
  }

 private:
  int code_;
};

}  // namespace controller::sqlite
