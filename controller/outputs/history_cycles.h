#pragma once
// How the cycles table holds a unit's blocks: a keyframe row holds the
// whole block and its length; any other row only the change from the unit's
// previous block (none when it differed only in its time stamp), and no
// length. Any stored block is rebuilt exactly from its unit's keyframe
// before it and the changes between.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "controller/sqlite/statement.h"

namespace controller::history {

// What the writer holds of one unit's blocks.
struct StoredUnit {
  bool known = false;    // false: the next block is stored whole
  std::string previous;  // the unit's last stored block
  long long keyframe_time = 0;
};

inline constexpr const char* kInsertCycle =
    "INSERT INTO cycles (device_id, time, data_id, length, change) VALUES (?, ?, ?, ?, ?)";

// Stores a block through kInsertCycle: whole when the unit has no previous
// block here, when its length changed, when time went back, or when the
// last whole one is a keyframe interval old; otherwise as its change from
// the previous block. `change` is storage for the change, kept between calls.
void store_cycle(sqlite::Statement& insert, StoredUnit& unit, unsigned device_id, long long time,
                 int data_id, std::string_view block, long long keyframe_seconds,
                 std::string& change);

// The blocks of the cycles table, rebuilt in the order they were stored.
class BlockRebuilder {
 public:
  // The row's block; none when it cannot be rebuilt (its keyframe is gone).
  std::optional<std::string_view> Next(unsigned device_id, long long time, bool keyframe,
                                       std::string_view stored);

 private:
  std::map<unsigned, std::pair<bool, std::string>> units_;
};

}  // namespace controller::history
