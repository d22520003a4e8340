// The controller's JSON writer (numbers in their shortest form) against the
// library's compact writer it replaced, on a trace record and on a unit's
// whole snapshot document. Run: build/kivrel_bench --benchmark_filter=JsonLine

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "controller/json_line.h"

namespace {

// Every member is fixed here, so the two trace record benchmarks write equal input on each run.
Json::Value trace_record() {
  Json::Value record(Json::objectValue);
  record["time"] = "2026-03-01T14:05:09.042+01:00";
  record["call"] = "Modbus read";
  record["device_id"] = 1;
  record["address"] = 8001;
  record["count"] = 40;
  record["seconds"] = 0.0012044530000000001;
  // Widening a float keeps its binary value, so 24.3f becomes the double 24.299999237060547 and
  // the writer has seventeen digits to find instead of three.
  record["value"] = static_cast<double>(24.3f);
  return record;
}

Json::Value snapshot_document() {
  const std::string path =
      std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/plausible.golden.json";
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &document, &errors))
    throw std::runtime_error(path + ": " + errors);
  return document;
}

// The caller builds the value before the loop starts, which keeps reading and parsing the snapshot
// file out of the measured time.
template <std::string (*Write)(const Json::Value&)>
void write_each(benchmark::State& state, const Json::Value& value) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = Write(value);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // These are bytes written, so at equal time the writer with the longer text shows the higher
  // rate.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_JsonLineTraceRecord(benchmark::State& state) {
  write_each<controller::json_line>(state, trace_record());
}
void BM_JsonLineTraceRecordByTheLibrary(benchmark::State& state) {
  write_each<controller::library_json_line>(state, trace_record());
}
void BM_JsonLineSnapshot(benchmark::State& state) {
  write_each<controller::json_line>(state, snapshot_document());
}
void BM_JsonLineSnapshotByTheLibrary(benchmark::State& state) {
  write_each<controller::library_json_line>(state, snapshot_document());
}
BENCHMARK(BM_JsonLineTraceRecord);
BENCHMARK(BM_JsonLineTraceRecordByTheLibrary);
BENCHMARK(BM_JsonLineSnapshot);
BENCHMARK(BM_JsonLineSnapshotByTheLibrary);

}  // namespace
