#pragma once
// The --status file: after every cycle of any unit, a JSON list with an
// object per unit (state and since when, the last completed cycle, cycles
// completed and failed, requests retried, the last error), replaced
// atomically. It follows the status board, so it comes after the board in
// the outputs.

#include <json/value.h>

#include <mutex>
#include <string>
#include <vector>

#include "controller/outputs/sink.h"
#include "controller/outputs/status_board.h"

namespace controller {

class StatusFile : public Sink {
 public:
  StatusFile(const StatusBoard& board, std::string path);

  // Writes the file as it stands; throws OutputError.
  void Write();

  void OnCycleCompleted(const CycleCompleted&) override { Write(); }
  void OnCycleFailed(const CycleFailed&) override { Write(); }

 private:
  const StatusBoard& board_;
  const std::string path_;
  std::mutex mutex_;
};

// The status of the units as the file holds it.
Json::Value status_document(const std::vector<UnitStatus>& units);

}  // namespace controller
