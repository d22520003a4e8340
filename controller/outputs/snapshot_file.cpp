#include "controller/outputs/snapshot_file.h"

#include "controller/outputs/atomic_file.h"

namespace controller {

bool SnapshotFiles::WantsSnapshot(unsigned device_id) const { return files_.count(device_id) != 0; }

void SnapshotFiles::OnCycleCompleted(const CycleCompleted& event) {
  const auto file = files_.find(event.device_id);
  if (file == files_.end() || event.snapshot.empty() || event.snapshot == file->second.written)
    return;
  try {
    write_file_atomically(file->second.path, event.snapshot.data(), event.snapshot.size(), sync_);
    file->second.written.assign(event.snapshot.data(), event.snapshot.size());
  } catch (const std::exception& error) {
    throw OutputError("unit " + std::to_string(event.device_id) + ": snapshot: " + error.what());
  }
}

}  // namespace controller
