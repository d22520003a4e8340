#include "controller/outputs/history_cycles.h"

#include "controller/outputs/block_change.h"
#include "controller/outputs/history_schema.h"

namespace controller::history {

void store_cycle(sqlite::Statement& insert, StoredUnit& unit, unsigned device_id, long long seq,
                 long long time, int data_id, std::string_view block, long long keyframe_seconds,
                 std::string& change) {
  bool keyframe = !unit.known || unit.previous.size() != block.size() ||
                  time < unit.keyframe_time || time - unit.keyframe_time >= keyframe_seconds;
  if (!keyframe) {
    expect_time_stamp(unit.previous, time_of(time));
    encode_change(unit.previous, block, change);
    keyframe = change.size() >= block.size();
  }
  insert.Bind(1, static_cast<long long>(device_id)).Bind(2, seq).Bind(3, time);
  if (data_id < 0)
    insert.BindNull(4);
  else
    insert.Bind(4, static_cast<long long>(data_id));
  if (keyframe) {
    insert.Bind(5, static_cast<long long>(block.size())).BindBlob(6, block);
    unit.keyframe_time = time;
  } else {
    insert.BindNull(5);
    if (change.empty())
      insert.BindNull(6);
    else
      insert.BindBlob(6, change);
  }
  insert.Run();
  unit.previous.assign(block.data(), block.size());
  unit.known = true;
}

long long last_cycle_seq(sqlite::Database& db) {
  return db.Number(
      "SELECT coalesce(max((SELECT max(seq) FROM cycles AS c WHERE c.device_id = k.device_id)), 0)"
      " FROM (SELECT DISTINCT device_id FROM cycles WHERE length IS NOT NULL) AS k");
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
