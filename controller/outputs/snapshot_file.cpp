#include "controller/outputs/snapshot_file.h"

#include "controller/outputs/atomic_file.h"

namespace controller {

bool SnapshotFiles::WantsSnapshot(unsigned device_id) const { return paths_.count(device_id) != 0; }

void SnapshotFiles::OnCycleCompleted(const CycleCompleted& event) {
  const auto path = paths_.find(event.device_id);
  if (path == paths_.end() || event.snapshot.empty()) return;
  try {
    write_file_atomically(path->second, event.snapshot.data(), event.snapshot.size());
  } catch (const std::exception& error) {
    throw OutputError("unit " + std::to_string(event.device_id) + ": snapshot: " + error.what());
  }
}

}  // namespace controller
