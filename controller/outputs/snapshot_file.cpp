#include "controller/outputs/snapshot_file.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "controller/outputs/atomic_file.h"

namespace controller {

bool SnapshotFiles::WantsSnapshot(const CycleCompleted& cycle) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = files_.find(cycle.device_id);
  return found != files_.end() && !found->second.removed;
}

void SnapshotFiles::OnCycleCompleted(const CycleCompleted& event) {
  if (event.snapshot.empty()) return;
  const std::size_t hash = std::hash<std::string_view>()(event.snapshot);
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = files_.find(event.device_id);
  if (found == files_.end() || found->second.removed) return;
  File& file = found->second;
  if (file.known && file.queued_length == event.snapshot.size() && file.queued_hash == hash) return;
  file.known = true;
  file.queued_length = event.snapshot.size();
  file.queued_hash = hash;
  file.queued.assign(event.snapshot.data(), event.snapshot.size());
  file.waiting = true;
}

void SnapshotFiles::OnUnitListChanged(const UnitListChanged& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = files_.find(event.device_id);
  if (!event.added) {
    if (found != files_.end()) found->second.removed = true;
    return;
  }
  if (event.snapshot.empty()) return;
  File& file = files_[event.device_id];
  if (file.path != event.snapshot) file.known = false;
  file.path.assign(event.snapshot.data(), event.snapshot.size());
  file.removed = false;
}

// The entries may change while a file is written: each is looked up again
// under the lock.
bool SnapshotFiles::Waiting() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(files_.begin(), files_.end(), [](const auto& entry) {
    return entry.second.waiting || entry.second.removed;
  });
}

void SnapshotFiles::WriteQueued() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    listed_.clear();
    for (const auto& [device_id, file] : files_) listed_.push_back(device_id);
  }
  for (const unsigned device_id : listed_) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto found = files_.find(device_id);
      if (found == files_.end()) continue;
      File& file = found->second;
      const bool waiting = file.waiting;
      file.waiting = false;
      if (waiting) writing_.swap(file.queued);
      path_ = file.path;
      if (file.removed) files_.erase(found);
      if (!waiting) continue;
    }
    try {
      write_file_atomically(path_, writing_.data(), writing_.size(), sync_);
    } catch (const std::exception& error) {
      throw OutputError("unit " + std::to_string(device_id) + ": snapshot: " + error.what());
    }
  }
}

}  // namespace controller
