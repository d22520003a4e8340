#include "controller/outputs/snapshot_file.h"

#include <functional>
#include <string_view>

#include "controller/outputs/atomic_file.h"

namespace controller {

bool SnapshotFiles::WantsSnapshot(const CycleCompleted& cycle) const {
  return files_.count(cycle.device_id) != 0;
}

void SnapshotFiles::OnCycleCompleted(const CycleCompleted& event) {
  const auto file = files_.find(event.device_id);
  if (file == files_.end() || event.snapshot.empty()) return;
  File& written = file->second;
  const std::size_t hash = std::hash<std::string_view>()(event.snapshot);
  if (written.written && written.written_length == event.snapshot.size() &&
      written.written_hash == hash)
    return;
  try {
    written.written = false;
    write_file_atomically(written.path, event.snapshot.data(), event.snapshot.size(), sync_);
    written.written_length = event.snapshot.size();
    written.written_hash = hash;
    written.written = true;
  } catch (const std::exception& error) {
    throw OutputError("unit " + std::to_string(event.device_id) + ": snapshot: " + error.what());
  }
}

}  // namespace controller
