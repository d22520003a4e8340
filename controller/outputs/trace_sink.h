#pragma once
// The trace as an output: a trace that can no longer be written stops the
// run at the end of the cycle.

#include "controller/outputs/call_trace.h"
#include "controller/outputs/sink.h"

namespace controller {

class TraceSink : public Sink {
 public:
  explicit TraceSink(TraceFile& file) : file_(file) {}

  void OnCycleCompleted(const CycleCompleted&) override { Check(); }
  void OnCycleFailed(const CycleFailed&) override { Check(); }

 private:
  void Check() {
    if (file_.failed()) throw OutputError("cannot write the trace");
  }

  TraceFile& file_;
};

}  // namespace controller
