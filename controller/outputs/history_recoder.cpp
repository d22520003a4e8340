#include "controller/outputs/history_recoder.h"

#include <optional>

#include "controller/outputs/block_change.h"
#include "controller/outputs/history_cycles.h"
#include "controller/outputs/history_schema.h"

namespace controller::history {

using sqlite::Statement;

namespace {

// The cycles table of layout 4 once its copy took its place.
constexpr const char* kRetiredCycles = "retired_cycles";

}  // namespace

Recoder::Recoder(sqlite::Database& db)
    : copying_(db.HasTable(kRecodedCycles)), emptying_(db.HasTable(kRetiredCycles)) {}

void Recoder::Forget(sqlite::Database& db) {
  copying_ = db.HasTable(kRecodedCycles);
  emptying_ = db.HasTable(kRetiredCycles);
  copied_ = -1;
  blocks_.clear();
}

void Recoder::Step(sqlite::Database& db, std::size_t rows) {
  if (copying_)
    Copy(db, rows);
  else if (emptying_)
    Empty(db, rows);
}

// The unit's block at its last row before `seq`: the last one copied, or
// (a recoding resumed by another writer) rebuilt from the keyframe before
// it; none when there is none.
const std::string* Recoder::BlockBefore(sqlite::Database& db, unsigned device_id, long long seq) {
  const auto known = blocks_.find(device_id);
  if (known != blocks_.end()) return &known->second;
  std::optional<std::string> block = rebuilt_block(db, Coding::kRuns, device_id, seq - 1);
  if (!block) return nullptr;
  return &(blocks_[device_id] = std::move(*block));
}

void Recoder::Copy(sqlite::Database& db, std::size_t rows) {
  if (copied_ < 0) copied_ = last_cycle_seq(db, kRecodedCycles);
  Statement& old = db.Cached(
      "SELECT seq, device_id, time, data_id, length, change FROM cycles WHERE seq > ?"
      " ORDER BY seq LIMIT ?");
  old.Bind(1, copied_).Bind(2, static_cast<long long>(rows));
  Statement& insert =
      db.Cached(std::string("INSERT INTO ") + kRecodedCycles +
                " (device_id, seq, time, data_id, length, change) VALUES (?, ?, ?, ?, ?, ?)");
  std::size_t read = 0;
  std::string block;
  while (old.Next()) {
    ++read;
    const long long seq = copied_ = old.Integer(0);
    const auto device_id = static_cast<unsigned>(old.Integer(1));
    const long long time = old.Integer(2);
    const bool whole = !old.IsNull(4);
    const std::string* before = whole ? nullptr : BlockBefore(db, device_id, seq);
    if (whole) {
      block.assign(old.BlobView(5));
    } else {
      if (before == nullptr) continue;
      std::string expected = *before;
      expect_time_stamp(expected, time_of(time));
      block = expected;
      if (!apply_runs(block, old.BlobView(5))) {
        blocks_.erase(device_id);
        continue;
      }
      encode_change(expected, block, change_);
    }
    insert_cycle(insert, device_id, seq, time,
                 old.IsNull(3) ? -1 : static_cast<int>(old.Integer(3)),
                 whole || change_.size() >= block.size(), block, change_);
    blocks_[device_id] = block;
  }
  old.Rewind();
  if (read == rows) return;
  db.Execute(std::string("ALTER TABLE cycles RENAME TO ") + kRetiredCycles);
  db.Execute(std::string("ALTER TABLE ") + kRecodedCycles + " RENAME TO cycles");
  db.SetUserVersion(kSchemaVersion);
  copying_ = false;
  emptying_ = true;
  blocks_.clear();
}

void Recoder::Empty(sqlite::Database& db, std::size_t rows) {
  const std::string table = kRetiredCycles;
  Statement& batch = db.Cached("DELETE FROM " + table + " WHERE seq IN (SELECT seq FROM " + table +
                               " ORDER BY seq LIMIT ?)");
  batch.Bind(1, static_cast<long long>(rows)).Run();
  if (static_cast<std::size_t>(batch.Changes()) == rows) return;
  db.Execute("DROP TABLE " + table);
  emptying_ = false;
}

}  // namespace controller::history
