#include "controller/outputs/snapshot_file.h"

#include <functional>
#include <string_view>

#include "controller/outputs/atomic_file.h"

namespace controller {

bool SnapshotFiles::WantsSnapshot(const CycleCompleted& cycle) const {
  return files_.count(cycle.device_id) != 0;
}

void SnapshotFiles::OnCycleCompleted(const CycleCompleted& event) {
  const auto found = files_.find(event.device_id);
  if (found == files_.end() || event.snapshot.empty()) return;
  File& file = found->second;
  const std::size_t hash = std::hash<std::string_view>()(event.snapshot);
  if (file.known && file.queued_length == event.snapshot.size() && file.queued_hash == hash) return;
  file.known = true;
  file.queued_length = event.snapshot.size();
  file.queued_hash = hash;
  const std::lock_guard<std::mutex> lock(mutex_);
  file.queued.assign(event.snapshot.data(), event.snapshot.size());
  file.waiting = true;
}

void SnapshotFiles::WriteQueued() {
  for (auto& [device_id, file] : files_) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!file.waiting) continue;
      file.waiting = false;
      writing_.swap(file.queued);
    }
    try {
      write_file_atomically(file.path, writing_.data(), writing_.size(), sync_);
    } catch (const std::exception& error) {
      throw OutputError("unit " + std::to_string(device_id) + ": snapshot: " + error.what());
    }
  }
}

}  // namespace controller
