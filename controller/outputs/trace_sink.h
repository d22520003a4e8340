#pragma once
// The trace as an output: a record of every change of a unit's communication
// state and of every command's outcome among the calls, and a trace that can no longer be written
// stops the run at the end of the cycle.

#include "controller/outputs/call_trace.h"
#include "controller/outputs/sink.h"

namespace controller {

class TraceSink : public Sink {
 public:
  explicit TraceSink(TraceFile& file) : file_(file) {}

  void OnCycleCompleted(const CycleCompleted&) override { Check(); }
  void OnCycleFailed(const CycleFailed&) override { Check(); }
  void OnCommunicationChanged(const CommunicationChanged& event) override;
  void OnCommandCompleted(const CommandCompleted& event) override;

 private:
  void Check();

  TraceFile& file_;
};

}  // namespace controller
