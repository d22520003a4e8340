#pragma once
// Checked values the stored blocks already hold. A unit's checked value of a
// signal is, cycle after cycle, the value its block shows under the signal's
// name, stored when it changed. Over a run of a unit's cycles where that
// holds exactly (same value, same time, every change) the history stores
// only the run, in "derived_values", and the readers derive the rows from
// the blocks; any other checked value is stored as a row of its own.

#include <optional>
#include <string>
#include <string_view>

namespace kivrel::snapshot {
struct Row;
}

namespace controller::history {

// The catalogue row a checked value's name is; none for a name the
// catalogue has not.
const kivrel::snapshot::Row* catalogue_row_named(std::string_view name);

// The number the whole block shows under the row, in single precision as
// the host's check service carries a checked value; none when it shows none
// (another length, or a text such as a sensor's fault).
std::optional<double> block_value(std::string_view block, const kivrel::snapshot::Row& row);

// The value a derived run yields at a block, given what it yielded last:
// the block's value when it differs, else none.
inline std::optional<double> derived_change(const std::optional<double>& last,
                                            const std::optional<double>& value) {
  if (!value || (last && *last == *value)) return std::nullopt;
  return value;
}

}  // namespace controller::history
