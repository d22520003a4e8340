#include <json/writer.h>

#include <cstring>
#include <mutex>
#include <string>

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

namespace {

// The text is copied out as soon as it is written, so all devices share its
// storage rather than each keeping a copy of its own.
std::mutex text_mutex;
std::string shared_text;

// The compact writer's text, line feed included; the library writes what the
// buffer's writer leaves to it.
void write_text(const Json::Value& document) {
  shared_text.clear();
  if (device::json::append_compact(shared_text, document))
    shared_text += '\n';
  else
    shared_text = Json::FastWriter().write(document);
}

}  // namespace

std::size_t Kivrel::CopySnapshotText(void* out, int out_len) {
  GenJsonData();
  const std::lock_guard<std::mutex> hold(text_mutex);
  write_text(json_data_);
  if (out_len >= 0 && shared_text.size() <= static_cast<std::size_t>(out_len))
    std::memcpy(out, shared_text.data(), shared_text.size());
  return shared_text.size();
}
