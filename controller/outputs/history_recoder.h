#pragma once
// A file of layout 4 brought to this layout while the controller writes it:
// its cycles, their changes stored as runs, are copied a batch of rows at a
// time into a table of this layout (history_schema.h), each row under its
// own number, its change recoded in bits; the file stays of layout 4, and
// its blocks are stored and read as runs, until the last row is copied.
// Then, in the same transaction, the copy takes the table's place and the
// file is of this layout; the table as it was is set aside and emptied a
// batch at a time before it is dropped, so that no step takes long however
// long the history. A row whose block cannot be rebuilt (its keyframe gone)
// held nothing readable and is not copied.

#include <cstddef>
#include <map>
#include <string>

#include "controller/sqlite/database.h"

namespace controller::history {

class Recoder {
 public:
  // Whether the file is being recoded, and from which row.
  explicit Recoder(sqlite::Database& db);

  // Whether steps are left; while copying, the file is of layout 4.
  bool pending() const { return copying_ || emptying_; }
  bool copying() const { return copying_; }
  // Copies the next `rows` rows, or deletes as many of the table set aside,
  // in the writer's transaction.
  void Step(sqlite::Database& db, std::size_t rows);
  // Forgets what a transaction that was rolled back copied.
  void Forget(sqlite::Database& db);

 private:
  const std::string* BlockBefore(sqlite::Database& db, unsigned device_id, long long seq);
  void Copy(sqlite::Database& db, std::size_t rows);
  void Empty(sqlite::Database& db, std::size_t rows);

  bool copying_;
  bool emptying_;
  long long copied_ = -1;  // the last row copied; -1: read it from the copy
  std::string change_;
  // Each unit's block at its last row copied.
  std::map<unsigned, std::string> blocks_;
};

}  // namespace controller::history
