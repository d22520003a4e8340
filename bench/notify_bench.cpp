// The notification output's costs: what a cycle costs it (a copy of the
// unit's block, for the values of a later alarm), storing an event in the
// queue, and how fast a target that comes back drains a backlog of 10,000
// events read from the queue's file, the sending itself left out. Run:
// build/kivrel_bench --benchmark_filter=Notify

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controller/notify/delivery.h"
#include "controller/notify/notify_sink.h"
#include "controller/notify/queue.h"
#include "kivrel/link/data_block.h"

namespace {

using namespace controller::notify;

// A folder of its own under the system's temporary folder, removed after.
struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivrel-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

Target webhook(const Folder& folder) {
  std::ofstream(folder.path + "/secret") << "secret\n";
  Target target;
  target.url = "https://hooks.example/kivrel";
  target.secret_file = folder.path + "/secret";
  target.group_seconds = 0;
  return target;
}

const std::string kRecord =
    R"({"alarm_id":"0401002003","id":"0401002003","kind":"alarm","level":2,"name":"filter",)"
    R"("since":"2026-12-21T10:54:30.000+00:00","state":"raised","text":"filter",)"
    R"("time":"2026-12-21T10:54:30.000+00:00","unit":1})";

void BM_NotifyCycleCompleted(benchmark::State& state) {
  const Folder folder;
  NotifySetup setup = notify_setup({webhook(folder)}, folder.path + "/history.db", 1);
  NotifySink sink(std::move(setup));
  const std::string block(sizeof(Kivrel_Data_t), '\x5a');
  controller::CycleCompleted cycle;
  cycle.device_id = 1;
  cycle.block = block;
  for (auto _ : state) {
    cycle.cycle += 1;
    sink.OnCycleCompleted(cycle);
  }
}
BENCHMARK(BM_NotifyCycleCompleted);

void BM_NotifyQueueAdd(benchmark::State& state) {
  const Folder folder;
  Queue queue(folder.path + "/queue.db", 1'000'000, {"a"});
  for (auto _ : state) queue.Add({0, 1, EventKind::Alarm, 2, kRecord});
}
BENCHMARK(BM_NotifyQueueAdd);

class NullTransport : public Transport {
 public:
  Outcome Send(const std::vector<QueuedEvent>& events) override {
    sent += events.size();
    return {true, ""};
  }
  std::size_t sent = 0;
};

void BM_NotifyBacklogDrain(benchmark::State& state) {
  constexpr int kBacklog = 10'000;
  const Folder folder;
  const Target target = webhook(folder);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(folder.path + "/queue.db");
    Queue queue(folder.path + "/queue.db", 1'000'000, {target_key(target)});
    for (int i = 0; i < kBacklog; ++i) queue.Add({0, 1, EventKind::Alarm, 2, kRecord});
    NullTransport transport;
    Delivery delivery(target, queue, transport);
    state.ResumeTiming();
    const auto now = Delivery::Clock::now();
    while (delivery.Step(now)) {
    }
    if (transport.sent != kBacklog) state.SkipWithError("the backlog was not drained");
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_NotifyBacklogDrain)->Unit(benchmark::kMillisecond);

}  // namespace
