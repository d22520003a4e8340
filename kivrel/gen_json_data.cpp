#include <json/writer.h>

#include <mutex>

#include "device/json_text.h"
#include "kivrel/kivrel.h"
#include "kivrel/snapshot/snapshot.h"

void Kivrel::GenJsonData() {
  const std::lock_guard<std::mutex> hold(data_mutex_);
  if (!TakeNewBlock()) return;
  update_time_ = last_update_;
  kivrel::snapshot::write_rows(data_, json_data_);
  update_time_member_.Write(json_data_[Json::StaticString(kivrel::snapshot::kUpdateTimeKey)],
                           kivrel::snapshot::update_time_text(data_.time_stamp).view());
}

// The compact writer's text, line feed included; the library writes what the
// buffer's writer leaves to it.
const std::string& Kivrel::SnapshotText() {
  GenJsonData();
  snapshot_text_.clear();
  if (device::json::append_compact(snapshot_text_, json_data_))
    snapshot_text_ += '\n';
  else
    snapshot_text_ = Json::FastWriter().write(json_data_);
  return snapshot_text_;
}
