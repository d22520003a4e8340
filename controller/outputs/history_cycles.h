#pragma once
// How the cycles table holds a unit's blocks, one row each under the unit
// and its row number (seq, counted over all units in the order they were
// stored): a keyframe row holds the whole block and its length; any other
// row only the change from the unit's previous block (none when it differed
// only in its time stamp; block_change.h), and no length. Any stored block
// is rebuilt exactly from its unit's keyframe before it and the changes
// between, at most a keyframe interval of rows.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "controller/sqlite/database.h"
#include "controller/sqlite/statement.h"

namespace controller::history {

// What the writer holds of one unit's blocks.
struct StoredUnit {
  bool known = false;    // false: the next block is stored whole
  std::string previous;  // the unit's last stored block
  long long keyframe_time = 0;
};

// How a layout codes its changes: as runs up to layout 4, else in bits.
enum class Coding { kRuns, kBits };
inline Coding coding_of(int version) { return version >= 5 ? Coding::kBits : Coding::kRuns; }

inline constexpr const char* kInsertCycle =
    "INSERT INTO cycles (device_id, seq, time, data_id, length, change)"
    " VALUES (?, ?, ?, ?, ?, ?)";

// Stores a block as row `seq` through kInsertCycle: whole when the unit has
// no previous block here, when its length changed, when time went back, when
// the last whole one is a keyframe interval old, or when its change would
// take more than the block; otherwise as its change from the previous block,
// coded as the file's layout codes it. `change` is storage for the change,
// kept between calls.
void store_cycle(sqlite::Statement& insert, Coding coding, StoredUnit& unit, unsigned device_id,
                 long long seq, long long time, int data_id, std::string_view block,
                 long long keyframe_seconds, std::string& change);

// Stores row `seq` through an insert of kInsertCycle's columns: the block
// whole, or else its change; a data id below 0 is none.
void insert_cycle(sqlite::Statement& insert, unsigned device_id, long long seq, long long time,
                  int data_id, bool whole, std::string_view block, std::string_view change);

// The last row number of a cycles table, 0 when it has none; found
// through each unit's keyframes, as the table is ordered by unit.
long long last_cycle_seq(sqlite::Database& db, const char* table = "cycles");

// The unit's block at its last row at or before `seq`, rebuilt from the
// keyframe before it; none when there is none or it cannot be rebuilt.
std::optional<std::string> rebuilt_block(sqlite::Database& db, Coding coding, unsigned device_id,
                                         long long seq);

// The row of the unit's keyframe of the latest time at or before `time` (of
// two at the same time, the one stored last), found through the index of
// keyframe times; none when no keyframe is that old.
std::optional<long long> keyframe_at(sqlite::Database& db, unsigned device_id, long long time);
// The row of the unit's first keyframe; none when it has none.
std::optional<long long> first_keyframe(sqlite::Database& db, unsigned device_id);

// The unit's block of its last row at or before `time` among the keyframe
// of keyframe_at and the changes after it, up to the next keyframe; none
// when no keyframe is that old or the block cannot be rebuilt. A read of a
// keyframe interval of rows at most, however long the history.
std::optional<std::string> block_at(sqlite::Database& db, Coding coding, unsigned device_id,
                                    long long time);

// The blocks of the cycles table, rebuilt in the order they were stored.
class BlockRebuilder {
 public:
  explicit BlockRebuilder(Coding coding = Coding::kBits) : coding_(coding) {}
  // The row's block; none when it cannot be rebuilt (its keyframe is gone).
  std::optional<std::string_view> Next(unsigned device_id, long long time, bool keyframe,
                                       std::string_view stored);

 private:
  Coding coding_;
  std::map<unsigned, std::pair<bool, std::string>> units_;
};

}  // namespace controller::history
