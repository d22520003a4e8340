#pragma once
// The --snapshot files: after a completed cycle whose snapshot text differs
// from the one last queued, the text waits for the writer's files thread,
// which replaces the unit's file atomically, on the disk before it replaces
// it unless told otherwise (--snapshot-sync off); a unit's file is written
// once however many texts came meanwhile, the last of them. A file that
// cannot be written stops the run.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "controller/outputs/sink.h"
#include "controller/outputs/writer.h"

namespace controller {

class SnapshotFiles : public Sink, public QueuedFile {
 public:
  explicit SnapshotFiles(bool sync = true) : sync_(sync) {}

  // Set up before polling starts.
  void Add(unsigned device_id, const std::string& path) { files_[device_id].path = path; }

  bool WantsSnapshot(const CycleCompleted& cycle) const override;
  void OnCycleCompleted(const CycleCompleted& event) override;
  // A unit removed has its last text written, and then no more.
  void OnUnitListChanged(const UnitListChanged& event) override;
  bool Waiting() override;
  void WriteQueued() override;

 private:
  struct File {
    std::string path;
    // The text queued last, told apart from another text by its length and
    // hash: a unit's whole text kept here for that would double its memory.
    std::size_t queued_length = 0;
    std::size_t queued_hash = 0;
    bool known = false;
    std::string queued;  // the text to write; its storage kept
    bool waiting = false;
    bool removed = false;  // forgotten once its last text is written
  };

  bool sync_;
  mutable std::mutex mutex_;        // over the files and their queued texts
  std::map<unsigned, File> files_;  // the entries change only under the lock
  // The files thread's.
  std::string writing_;
  std::vector<unsigned> listed_;
  std::string path_;
};

}  // namespace controller
