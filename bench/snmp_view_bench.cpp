// The SNMP output's costs: what the SNMP sink spends on the writer's
// delivery thread for a cycle whose values changed (the snapshot text read
// into the main values) and for one whose values did not, and what the
// subagent spends building every object of a site (the unit, value and alarm
// tables) when a manager's request finds them changed, at the sizes users
// run. Run: build/kivrel_bench --benchmark_filter=Snmp

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <string>
#include <vector>

#include "controller/input_text.h"
#include "controller/snmp/mib_objects.h"
#include "controller/snmp/snmp_sink.h"

namespace {

using namespace controller;
using boost::posix_time::time_from_string;

std::string plausible_text() {
  return read_input_file(std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/plausible.golden.json",
                         "snapshot");
}

// A block of the unit's length, its last seven bytes the time stamp.
std::string block_with(char value) { return std::string(551, value) + std::string(7, '\0'); }

CycleCompleted cycle_of(const std::string& block, std::string_view snapshot) {
  CycleCompleted cycle;
  cycle.device_id = 1;
  cycle.cycle = 1;
  cycle.time = time_from_string("2026-12-21 10:00:00");
  cycle.block = block;
  cycle.snapshot = snapshot;
  return cycle;
}

void BM_SnmpSinkCycleWithChangedValues(benchmark::State& state) {
  StatusBoard board({1}, time_from_string("2026-12-21 10:00:00"), false);
  snmp::SnmpSink sink({{1, "/dev/ttyUSB0", 1}}, board);
  const std::string snapshot = plausible_text();
  const std::string blocks[] = {block_with('a'), block_with('b')};
  std::size_t turn = 0;
  for (auto _ : state) {
    const CycleCompleted cycle = cycle_of(blocks[turn++ % 2], snapshot);
    if (sink.WantsSnapshot(cycle)) sink.OnCycleCompleted(cycle);
  }
}
BENCHMARK(BM_SnmpSinkCycleWithChangedValues);

void BM_SnmpSinkCycleWithTheSameValues(benchmark::State& state) {
  StatusBoard board({1}, time_from_string("2026-12-21 10:00:00"), false);
  snmp::SnmpSink sink({{1, "/dev/ttyUSB0", 1}}, board);
  const std::string snapshot = plausible_text();
  const std::string block = block_with('a');
  sink.OnCycleCompleted(cycle_of(block, snapshot));
  for (auto _ : state) {
    const CycleCompleted cycle = cycle_of(block, {});
    if (sink.WantsSnapshot(cycle)) state.SkipWithError("asked for the snapshot of the same values");
    sink.OnCycleCompleted(cycle);
  }
}
BENCHMARK(BM_SnmpSinkCycleWithTheSameValues);

// state.range(0) units, each with its values and two active alarms.
void BM_SnmpObjectsOfASite(benchmark::State& state) {
  Json::Value document;
  std::string reason;
  parse_json(plausible_text(), document, reason);
  const snmp::UnitValues values{
      time_from_string("2026-12-21 10:00:05"),
      std::make_shared<const std::vector<MainValue>>(main_values(document))};
  std::vector<snmp::UnitView> units;
  for (unsigned id = 1; id <= static_cast<unsigned>(state.range(0)); ++id) {
    snmp::UnitView unit;
    unit.identity = {id, "/dev/ttyUSB" + std::to_string(id % 8), static_cast<int>(id % 247 + 1)};
    unit.status.device_id = id;
    unit.status.since = time_from_string("2026-12-21 09:00:00");
    unit.status.last_cycle = time_from_string("2026-12-21 10:00:05");
    unit.values = values;
    for (unsigned index = 1; index <= 2; ++index)
      unit.alarms.push_back({index,
                             {"0401002003", "0401002003", document.getMemberNames()[index], 2, 0,
                              time_from_string("2026-12-21 09:30:00")}});
    units.push_back(std::move(unit));
  }
  std::size_t objects = 0;
  for (auto _ : state) {
    const auto built = snmp::mib_objects(units);
    objects = built.size();
    benchmark::DoNotOptimize(built.data());
  }
  state.counters["objects"] = static_cast<double>(objects);
}
BENCHMARK(BM_SnmpObjectsOfASite)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
