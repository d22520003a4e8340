#include "controller/outputs/history_cycles.h"

#include "controller/outputs/block_change.h"
#include "controller/outputs/history_schema.h"

namespace controller::history {

void store_cycle(sqlite::Statement& insert, StoredUnit& unit, unsigned device_id, long long time,
                 int data_id, std::string_view block, long long keyframe_seconds,
                 std::string& change) {
  const bool keyframe = !unit.known || unit.previous.size() != block.size() ||
                        time < unit.keyframe_time || time - unit.keyframe_time >= keyframe_seconds;
  insert.Bind(1, static_cast<long long>(device_id)).Bind(2, time);
  if (data_id < 0)
    insert.BindNull(3);
  else
    insert.Bind(3, static_cast<long long>(data_id));
  if (keyframe) {
    insert.Bind(4, static_cast<long long>(block.size())).BindBlob(5, block);
    unit.keyframe_time = time;
  } else {
    expect_time_stamp(unit.previous, time_of(time));
    encode_change(unit.previous, block, change);
    insert.BindNull(4);
    if (change.empty())
      insert.BindNull(5);
    else
      insert.BindBlob(5, change);
  }
  insert.Run();
  unit.previous.assign(block.data(), block.size());
  unit.known = true;
}

std::optional<std::string_view> BlockRebuilder::Next(unsigned device_id, long long time,
                                                     bool keyframe, std::string_view stored) {
  auto& [known, block] = units_[device_id];
  if (keyframe) {
    block.assign(stored.data(), stored.size());
    known = true;
  } else if (known) {
    expect_time_stamp(block, time_of(time));
    known = apply_change(block, stored);
  }
  if (!known) return std::nullopt;
  return std::string_view(block);
}

}  // namespace controller::history
