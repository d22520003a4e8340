#pragma once
// The --status file: a JSON list with an object per unit (state and since
// when, the last completed cycle, cycles completed and failed, requests
// retried, the last error, whether the history is being written), replaced
// atomically. A cycle's end marks it for writing; the writer's files thread
// writes it once for all that ended since. It follows the status board, so
// it comes after the board in the outputs.

#include <json/value.h>

#include <atomic>
#include <string>
#include <vector>

#include "controller/outputs/sink.h"
#include "controller/outputs/status_board.h"
#include "controller/outputs/writer.h"

namespace controller {

class StatusFile : public Sink, public QueuedFile {
 public:
  StatusFile(const StatusBoard& board, std::string path);

  // Writes the file as it stands; throws OutputError.
  void Write();

  void OnCycleCompleted(const CycleCompleted&) override { changed_ = true; }
  void OnCycleFailed(const CycleFailed&) override { changed_ = true; }
  void OnCommunicationChanged(const CommunicationChanged&) override { changed_ = true; }
  void OnUnitListChanged(const UnitListChanged&) override { changed_ = true; }
  bool Waiting() override { return changed_; }
  void WriteQueued() override;

 private:
  const StatusBoard& board_;
  const std::string path_;
  std::atomic<bool> changed_{false};
};

// The status of the units as the file holds it.
Json::Value status_document(const std::vector<UnitStatus>& units);

}  // namespace controller
