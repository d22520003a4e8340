#include <mutex>

#include "kivrel/kivrel.h"
#include "kivrel/snapshot/snapshot.h"

void Kivrel::GenJsonData() {
  const std::lock_guard<std::mutex> hold(data_mutex_);
  if (!TakeNewBlock()) return;
  update_time_ = last_update_;
  kivrel::snapshot::write_rows(data_, json_data_);
  update_time_member_.Write(json_data_[kivrel::snapshot::kUpdateTimeKey],
                           kivrel::snapshot::update_time_text(data_.time_stamp).view());
}
