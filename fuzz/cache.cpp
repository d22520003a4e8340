// Cached blocks through LoadFromCache, in each rule mode with settings that
// give its engine work: blocks of any length and content, a second block
// later, then the snapshot by text and by address and a value query.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/plugin_bench.h"

namespace {

void ask_snapshot(Kivrel& device, int code, std::size_t buffer) {
  std::vector<unsigned char> out(buffer);
  int used = 0;
  device.DeviceIoControl(code, nullptr, 0, out.data(), static_cast<int>(out.size()), used);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::prepare_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const int mode = fuzz::mode_of(in.take<std::uint8_t>());
  const bool second_block = in.take_bool();
  fuzz::Bench bench;
  auto& [unit, device] = bench;
  const fuzz::ModeSettings& settings = fuzz::settings_for_mode(mode);
  device.device_id_ = settings.device_id;
  fuzz::fill_host_tables(device);
  device.InitSetting(settings.config);
  const std::string first = second_block ? in.take_exactly(sizeof device.data_) : in.take_rest();
  device.LoadFromCache(first);
  if (second_block) {
    unit.Advance(in.take<std::uint8_t>());
    const std::string second = in.take_rest();
    device.LoadFromCache(reinterpret_cast<const unsigned char*>(second.data()),
                         static_cast<int>(second.size()));
  }
  ask_snapshot(device, 801, 1 << 17);
  ask_snapshot(device, 803, sizeof(void*));
  try {
    device.Get_Value(0, "");
  } catch (const std::out_of_range&) {
    // The device offers no single values and says so.
  }
  return 0;
}
