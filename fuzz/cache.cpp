// Cached blocks through LoadFromCache, in each rule mode with settings that
// give its engine work: blocks of any length and content, a second block
// later, then the snapshot by text and by address and a value query.

#include <cstdint>
#include <vector>

#include "fuzz/support/device_target.h"

namespace {

void ask_snapshot(Kivrel& device, int code, std::size_t buffer) {
  std::vector<unsigned char> out(buffer);
  int used = 0;
  device.DeviceIoControl(code, nullptr, 0, out.data(), static_cast<int>(out.size()), used);
}

}  // namespace

void fuzz::drive_device(FuzzInput& in, int mode, test_support::ScriptedUnit& unit, Kivrel& device) {
  const bool second_block = in.take_bool();
  const ModeSettings& settings = settings_for_mode(mode);
  device.device_id_ = settings.device_id;
  fill_host_tables(device);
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
  ask_value(device);
}
