#pragma once
// The --snapshot files: after every completed cycle, the unit's snapshot
// text replaces its file atomically. A file that cannot be written stops the
// run.

#include <map>
#include <string>

#include "controller/outputs/sink.h"

namespace controller {

class SnapshotFiles : public Sink {
 public:
  // Set up before polling starts.
  void Add(unsigned device_id, const std::string& path) { paths_[device_id] = path; }

  bool WantsSnapshot(unsigned device_id) const override;
  void OnCycleCompleted(const CycleCompleted& event) override;

 private:
  std::map<unsigned, std::string> paths_;
};

}  // namespace controller
