#include "controller/outputs/history_cycles.h"

#include "controller/outputs/block_change.h"
#include "controller/outputs/history_schema.h"

namespace controller::history {

using sqlite::Statement;

void store_cycle(sqlite::Statement& insert, Coding coding, StoredUnit& unit, unsigned device_id,
                 long long seq, long long time, int data_id, std::string_view block,
                 long long keyframe_seconds, std::string& change) {
  bool keyframe = !unit.known || unit.previous.size() != block.size() ||
                  time < unit.keyframe_time || time - unit.keyframe_time >= keyframe_seconds;
  if (!keyframe) {
    expect_time_stamp(unit.previous, time_of(time));
    if (coding == Coding::kBits)
      encode_change(unit.previous, block, change);
    else
      encode_runs(unit.previous, block, change);
    keyframe = change.size() >= block.size();
  }
  insert_cycle(insert, device_id, seq, time, data_id, keyframe, block, change);
  if (keyframe) unit.keyframe_time = time;
  unit.previous.assign(block.data(), block.size());
  unit.known = true;
}

void insert_cycle(sqlite::Statement& insert, unsigned device_id, long long seq, long long time,
                  int data_id, bool whole, std::string_view block, std::string_view change) {
  insert.Bind(1, static_cast<long long>(device_id)).Bind(2, seq).Bind(3, time);
  if (data_id < 0)
    insert.BindNull(4);
  else
    insert.Bind(4, static_cast<long long>(data_id));
  if (whole) {
    insert.Bind(5, static_cast<long long>(block.size())).BindBlob(6, block);
  } else {
    insert.BindNull(5);
    if (change.empty())
      insert.BindNull(6);
    else
      insert.BindBlob(6, change);
  }
  insert.Run();
}

std::optional<std::string> rebuilt_block(sqlite::Database& db, Coding coding, unsigned device_id,
                                         long long seq) {
  const auto unit = static_cast<long long>(device_id);
  Statement keyframe(db.handle(),
                     "SELECT max(seq) FROM cycles"
                     " WHERE device_id = ? AND seq <= ? AND length IS NOT NULL");
  keyframe.Bind(1, unit).Bind(2, seq);
  if (!keyframe.Next() || keyframe.IsNull(0)) return std::nullopt;
  Statement rows(db.handle(),
                 "SELECT time, length, change FROM cycles"
                 " WHERE device_id = ? AND seq >= ? AND seq <= ? ORDER BY seq");
  rows.Bind(1, unit).Bind(2, keyframe.Integer(0)).Bind(3, seq);
  BlockRebuilder blocks(coding);
  std::optional<std::string_view> block;
  while (rows.Next())
    block = blocks.Next(device_id, rows.Integer(0), !rows.IsNull(1), rows.BlobView(2));
  if (!block) return std::nullopt;
  return std::string(*block);
}

std::optional<long long> keyframe_at(sqlite::Database& db, unsigned device_id, long long time) {
  Statement& keyframe = db.Cached(
      "SELECT seq FROM cycles WHERE device_id = ? AND length IS NOT NULL AND time <= ?"
      " ORDER BY time DESC, seq DESC LIMIT 1");
  keyframe.Bind(1, static_cast<long long>(device_id)).Bind(2, time);
  std::optional<long long> seq;
  if (keyframe.Next()) seq = keyframe.Integer(0);
  keyframe.Rewind();
  return seq;
}

std::optional<long long> first_keyframe(sqlite::Database& db, unsigned device_id) {
  Statement& keyframe =
      db.Cached("SELECT min(seq) FROM cycles WHERE device_id = ? AND length IS NOT NULL");
  keyframe.Bind(1, static_cast<long long>(device_id));
  std::optional<long long> seq;
  if (keyframe.Next() && !keyframe.IsNull(0)) seq = keyframe.Integer(0);
  keyframe.Rewind();
  return seq;
}

std::optional<std::string> block_at(sqlite::Database& db, Coding coding, unsigned device_id,
                                    long long time) {
  const std::optional<long long> keyframe = keyframe_at(db, device_id, time);
  if (!keyframe) return std::nullopt;
  Statement& rows = db.Cached(
      "SELECT seq, time, length, change FROM cycles WHERE device_id = ? AND seq >= ? ORDER BY seq");
  rows.Bind(1, static_cast<long long>(device_id)).Bind(2, *keyframe);
  BlockRebuilder blocks(coding);
  std::optional<std::string> found;
  while (rows.Next()) {
    const bool whole = !rows.IsNull(2);
    if (whole && rows.Integer(0) != *keyframe) break;
    const auto block = blocks.Next(device_id, rows.Integer(1), whole, rows.BlobView(3));
    if (rows.Integer(1) <= time) found = block ? std::optional<std::string>(*block) : std::nullopt;
  }
  rows.Rewind();
  return found;
}

long long last_cycle_seq(sqlite::Database& db, const char* table) {
  const std::string name = table;
  return db.Number("SELECT coalesce(max((SELECT max(seq) FROM " + name +
                   " AS c WHERE c.device_id = k.device_id)), 0)"
                   " FROM (SELECT DISTINCT device_id FROM " +
                   name + " WHERE length IS NOT NULL) AS k");
}

std::optional<std::string_view> BlockRebuilder::Next(unsigned device_id, long long time,
                                                     bool keyframe, std::string_view stored) {
  auto& [known, block] = units_[device_id];
  if (keyframe) {
    block.assign(stored.data(), stored.size());
    known = true;
  } else if (known) {
    expect_time_stamp(block, time_of(time));
    known = coding_ == Coding::kBits ? apply_change(block, stored) : apply_runs(block, stored);
  }
  if (!known) return std::nullopt;
  return std::string_view(block);
}

}  // namespace controller::history
