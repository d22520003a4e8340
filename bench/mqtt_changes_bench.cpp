// What one cycle's MQTT changes cost the controller, 20 stored values moving
// as the simulator's do: from the device's snapshot (the device writes the
// document and its text, and the text is walked member by member), or from
// the data block against the one before. Run: build/kivrel_bench
// --benchmark_filter=MqttChanges

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/mqtt/block_members.h"
#include "controller/mqtt/snapshot_members.h"
#include "device/json_text.h"
#include "kivrel/link/data_block.h"
#include "kivrel/snapshot/catalogue.h"
#include "kivrel/snapshot/snapshot.h"
#include "tests/snapshot/golden.h"

namespace {

namespace snapshot = kivrel::snapshot;

Kivrel_Data_t plausible_block() {
  const std::string bytes = test_golden::block_bytes("plausible");
  if (bytes.size() != sizeof(Kivrel_Data_t))
    throw std::runtime_error("plausible.block: not a block");
  Kivrel_Data_t block;
  std::memcpy(&block, bytes.data(), sizeof block);
  return block;
}

// The stored words of the first 20 measured values.
std::vector<std::size_t> moving_offsets() {
  std::vector<std::size_t> offsets;
  snapshot::for_each_row([&](const snapshot::Row& row) {
    if (offsets.size() < 20 && row.kind == snapshot::Kind::SignedTenths)
      offsets.push_back(row.source.offset);
  });
  return offsets;
}

// The next cycle's block: each moving value a tenth up or down.
void move(Kivrel_Data_t& block, const std::vector<std::size_t>& offsets, long long cycle) {
  for (const std::size_t offset : offsets) {
    unsigned char* at = kivrel::link::bytes_of(block) + offset;
    *at = static_cast<unsigned char>(*at + ((cycle & 1) != 0 ? 1 : -1));
  }
  block.time_stamp.second = static_cast<unsigned char>(cycle % 60);
}

std::string document_text(const Kivrel_Data_t& block, Json::Value& document) {
  snapshot::write_rows(block, document);
  document[snapshot::kUpdateTimeKey] =
      std::string(snapshot::update_time_text(block.time_stamp).view());
  std::string text;
  device::json::append_compact(text, document);
  return text;
}

void BM_MqttChangesFromSnapshotText(benchmark::State& state) {
  Kivrel_Data_t block = plausible_block();
  const auto offsets = moving_offsets();
  Json::Value document(Json::objectValue);
  controller::mqtt::SnapshotMembers members;
  members.Take(document_text(block, document));
  long long cycle = 0;
  for (auto _ : state) {
    move(block, offsets, ++cycle);
    members.Take(document_text(block, document));
    benchmark::DoNotOptimize(members.ChangesPayload(1, cycle, "2024-03-05T09:00:00.000+01:00"));
  }
}
BENCHMARK(BM_MqttChangesFromSnapshotText);

void BM_MqttChangesFromBlock(benchmark::State& state) {
  Kivrel_Data_t block = plausible_block();
  const auto offsets = moving_offsets();
  Json::Value document(Json::objectValue);
  controller::mqtt::SnapshotMembers members;
  members.Take(document_text(block, document));
  controller::mqtt::BlockMembers from_block;
  if (!from_block.Rebase(members, block))
    throw std::runtime_error("the snapshot is not the block's");
  long long cycle = 0;
  for (auto _ : state) {
    move(block, offsets, ++cycle);
    from_block.Take(block);
    benchmark::DoNotOptimize(from_block.ChangesPayload(1, cycle, "2024-03-05T09:00:00.000+01:00"));
  }
}
BENCHMARK(BM_MqttChangesFromBlock);

}  // namespace
