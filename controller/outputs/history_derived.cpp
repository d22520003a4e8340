/*
 * Finds the catalogue row a signal name belongs to and reads that row's number out of a stored
 * block.
 */
#include "controller/outputs/history_derived.h"

#include <cstring>

#include "kivrel/link/data_block.h"
#include "kivrel/snapshot/catalogue.h"
#include "kivrel/snapshot/value_kinds.h"

namespace controller::history {

const kivrel::snapshot::Row* catalogue_row_named(std::string_view name) {
  const kivrel::snapshot::Row* found = nullptr;
  kivrel::snapshot::for_each_row([&](const kivrel::snapshot::Row& row) {
    // for_each_row is not stopped early, so the test for null keeps the first match.
    if (found == nullptr && name == row.key) found = &row;
  });
  return found;
}

std::optional<double> block_value(std::string_view block, const kivrel::snapshot::Row& row) {
  if (block.size() != sizeof(Kivrel_Data_t)) return std::nullopt;
  Kivrel_Data_t data;
  std::memcpy(&data, block.data(), sizeof data);
  const Json::Value value =
      kivrel::snapshot::value_of_kind(row, kivrel::link::value_of(data, row.source));
  if (!value.isNumeric()) return std::nullopt;
  // Rounded through float so that comparisons are exact: 0.1 as a double becomes about
  // 0.1000000015.
  return static_cast<double>(static_cast<float>(value.asDouble()));
}

}  // namespace controller::history
