/*
 * Lays a block's bytes into the device's data structure and writes its rows and its update time
 * into a JSON object.
 */
#include "controller/outputs/block_snapshot.h"

#include <cstring>
#include <string>

#include "kivrel/link/data_block.h"
#include "kivrel/snapshot/snapshot.h"

namespace controller {

Json::Value snapshot_of_block(std::string_view block) {
  if (block.size() != sizeof(Kivrel_Data_t)) return Json::Value();
  Kivrel_Data_t data;
  // Copied, not cast, since the view's bytes need not be aligned for the structure.
  std::memcpy(&data, block.data(), sizeof data);
  Json::Value document(Json::objectValue);
  kivrel::snapshot::write_rows(data, document);
  document[kivrel::snapshot::kUpdateTimeKey] =
      std::string(kivrel::snapshot::update_time_text(data.time_stamp).view());
  return document;
}

}  // namespace controller
