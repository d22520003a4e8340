#pragma once
// The --snapshot files: after every completed cycle whose snapshot text
// differs from the one last written, the text replaces the unit's file
// atomically, on the disk before it replaces it unless told otherwise
// (--snapshot-sync off). A file that cannot be written stops the
// run.

#include <cstddef>
#include <map>
#include <string>

#include "controller/outputs/sink.h"

namespace controller {

class SnapshotFiles : public Sink {
 public:
  explicit SnapshotFiles(bool sync = true) : sync_(sync) {}

  // Set up before polling starts.
  void Add(unsigned device_id, const std::string& path) { files_[device_id].path = path; }

  bool WantsSnapshot(const CycleCompleted& cycle) const override;
  void OnCycleCompleted(const CycleCompleted& event) override;

 private:
  struct File {
    std::string path;
    // What the file holds, told apart from another text by its length and
    // hash: a unit's whole text kept here would double its memory.
    std::size_t written_length = 0;
    std::size_t written_hash = 0;
    bool written = false;
  };

  bool sync_;
  // Each entry is touched only by the poller of its unit's line.
  std::map<unsigned, File> files_;
};

}  // namespace controller
