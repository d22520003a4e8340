#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "controller/sqlite/error.h"

namespace controller::sqlite {

// A prepared statement of an open database; every failure throws Error
// with the database's message.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) throw Error(db);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Texts and bytes are not copied: they must outlive the statement's run.
  Statement& Bind(int index, std::string_view text) {
    // Parameters count from 1, columns from 0. The length is passed, so the text needs no
    // terminating zero. A view whose data pointer is null binds NULL, not an empty text.
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_STATIC));
    return *this;
  }
  Statement& BindBlob(int index, std::string_view bytes) {
    check(sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_STATIC));
    return *this;
  }
  Statement& Bind(int index, long long number) {
    check(sqlite3_bind_int64(statement_, index, number));
    return *this;
  }
  Statement& Bind(int index, double number) {
    check(sqlite3_bind_double(statement_, index, number));
    return *this;
  }
  Statement& BindNull(int index) {
    check(sqlite3_bind_null(statement_, index));
    return *this;
  }
  // Runs the statement and makes it ready to run again.
  void Run() {
    const int status = sqlite3_step(statement_);
    // A row is accepted as success and dropped, so statements that answer with one can be run too.
    if (status != SQLITE_DONE && status != SQLITE_ROW) {
      // Taken before the rewind, which works on the same connection.
      const Error error(db_);
      Rewind();
      throw error;
    }
    Rewind();
  }
  void Rewind() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  // Counts for the connection's latest INSERT, UPDATE or DELETE, not for this statement in
  // particular, so read it before another one runs.
  int Changes() const { return sqlite3_changes(db_); }
  // Steps to the next row; false at the end.
  bool Next() {
    const int status = sqlite3_step(statement_);
    if (status != SQLITE_ROW && status != SQLITE_DONE) {
      const Error error(db_);
      // Resets but keeps the bindings, unlike Run.
      sqlite3_reset(statement_);
      throw error;
    }
    return status == SQLITE_ROW;
  }
  // A text column's text; Blob for a column of bytes.
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    // The size is asked for after the text, so it counts the bytes of the converted UTF-8. NULL
    // reads as an empty text; IsNull tells them apart.
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  long long Integer(int column) const { return sqlite3_column_int64(statement_, column); }
  // Ask before reading the column as another type: after a conversion SQLite no longer defines the
  // type.
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }
  // Points into SQLite's memory: valid only until the next step, rewind or destruction, or until
  // the column is read as another type. NULL and an empty blob both give an empty view.
  std::string_view BlobView(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int length = sqlite3_column_bytes(statement_, column);
    return bytes == nullptr ? std::string_view()
                            : std::string_view(static_cast<const char*>(bytes),
                                               static_cast<std::size_t>(length));
  }
  // A copy, which outlives the row.
  std::string Blob(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int length = sqlite3_column_bytes(statement_, column);
    return bytes == nullptr
               ? std::string()
               : std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }

 private:
  void check(int status) {
    if (status != SQLITE_OK) throw Error(db_);
  }
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace controller::sqlite
