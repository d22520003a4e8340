// The MQTT state topic's payload: the device's snapshot text, its escapes
// written as UTF-8, with the cycle and the time, or the same written from
// the device's document. Run: build/kivrel_bench
// --benchmark_filter=MqttState

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <json/reader.h>
#include <json/value.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "controller/local_time.h"
#include "controller/mqtt/messages.h"
#include "device/json_text.h"

namespace {

// A unit's snapshot as the device writes it, 6,000 escapes in 40 KB.
std::string device_snapshot() {
  const std::string path =
      std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/plausible.golden.json";
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (text.empty()) throw std::runtime_error(path + ": cannot read");
  return text;
}

void BM_MqttStatePayload(benchmark::State& state) {
  const std::string snapshot = device_snapshot();
  controller::CycleCompleted cycle;
  cycle.device_id = 1;
  cycle.time =
      boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(9));
  cycle.snapshot = snapshot;
  for (auto _ : state) {
    cycle.cycle += 1;
    cycle.time += boost::posix_time::seconds(1);
    benchmark::DoNotOptimize(controller::mqtt::state_payload(cycle));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(snapshot.size()));
}
BENCHMARK(BM_MqttStatePayload);

// The device's own text of the same snapshot, which the state starts from.
void BM_MqttStateSnapshotText(benchmark::State& state) {
  const std::string snapshot = device_snapshot();
  Json::Value document;
  std::istringstream(snapshot) >> document;
  std::string text;
  for (auto _ : state) {
    text.clear();
    benchmark::DoNotOptimize(device::json::append_compact(text, document));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}
BENCHMARK(BM_MqttStateSnapshotText);

// The same payload written straight from the device's document, which takes
// the place of both above.
void BM_MqttStateFromDocument(benchmark::State& state) {
  Json::Value document;
  std::istringstream(device_snapshot()) >> document;
  controller::CycleCompleted cycle;
  cycle.device_id = 1;
  cycle.time =
      boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(9));
  cycle.document = &document;
  std::size_t bytes = 0;
  for (auto _ : state) {
    cycle.cycle += 1;
    cycle.time += boost::posix_time::seconds(1);
    const std::string payload = controller::mqtt::state_payload(cycle);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(bytes));
}
BENCHMARK(BM_MqttStateFromDocument);

void BM_IsoTimeText(benchmark::State& state) {
  boost::posix_time::ptime time(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(9));
  for (auto _ : state) {
    time += boost::posix_time::seconds(1);
    benchmark::DoNotOptimize(controller::iso_time_text(time));
  }
}
BENCHMARK(BM_IsoTimeText);

}  // namespace
