// The polling path of one device: storing the replies of a cycle, and whole
// cycles with their completion. Run: build/kivrel_bench

#include <benchmark/benchmark.h>

#include <iostream>
#include <streambuf>

#include "bench/quiet_stdout.h"
#include "host/services.h"
#include "kivrel/kivrel.h"

namespace {

// A line that answers every request at once with whatever the buffers hold.
class SilentLine : public host::Services {
 public:
  boost::posix_time::ptime LocalTime() override { return now; }
  boost::posix_time::ptime now{boost::gregorian::date(2024, 3, 5)};
};

using bench::QuietStdout;

void store_replies(Kivrel& device) {
  device.RefreshStatus();
  for (int step = 11; step < 34; ++step) device.process_payload(0, 0);
}

void BM_StoreCycleReplies(benchmark::State& state) {
  SilentLine line;
  Kivrel device;
  device.AttachServices(&line);
  for (auto _ : state) {
    store_replies(device);
    benchmark::DoNotOptimize(device.data_);
  }
  state.SetItemsProcessed(state.iterations() * 23);
}
BENCHMARK(BM_StoreCycleReplies);

// A whole cycle and its completion in the given rule mode, a new second each
// time as on a real line.
void BM_FullCycle(benchmark::State& state) {
  SilentLine line;
  Kivrel device;
  device.b_mode_ = static_cast<int>(state.range(0));
  device.AttachServices(&line);
  const QuietStdout quiet;
  for (auto _ : state) {
    store_replies(device);
    line.now += boost::posix_time::seconds(1);
    device.process_payload(0, 0);
  }
}
BENCHMARK(BM_FullCycle)->Arg(2)->Arg(0)->Arg(1);

// The rebuild alone, after each cycle of a mode that does not rebuild itself.
void BM_SnapshotRebuild(benchmark::State& state) {
  SilentLine line;
  Kivrel device;
  device.b_mode_ = 2;
  device.AttachServices(&line);
  const QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    device.RoundDone();
    state.ResumeTiming();
    device.GenJsonData();
  }
}
BENCHMARK(BM_SnapshotRebuild);

}  // namespace
