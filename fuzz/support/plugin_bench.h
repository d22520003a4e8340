#pragma once
// What the plug-in's fuzz targets share: a quiet process in a private
// working directory, a scripted unit at the other end of the line, and
// settings of every rule mode built from the signal catalogue.

#include <json/value.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "kivrel/kivrel.h"
#include "tests/support/host_double.h"

namespace fuzz {

// The rule modes a device is tried in: the three with rules of their own,
// two without, and one no configuration names.
inline constexpr int kModes[] = {1, 2, 3, 4, 5, 0};

// Sends standard output (the device's progress lines) nowhere and moves into
// a fresh temporary directory, removed at exit, where the device looks for
// its rule files.
void prepare_process();

// Writes a file below the working directory, making its folders.
void write_file(const std::string& path, const std::string& content);

// Settings that give the engines of `mode` work on every cycle: the data id
// and the configuration handed to InitSetting, with the rule file written
// where a device of that id finds it (on the first call for the mode).
struct ModeSettings {
  unsigned device_id;
  Json::Value config;
};
const ModeSettings& settings_for_mode(int mode);

// The mode an input's byte picks.
inline int mode_of(std::uint8_t choice) { return kModes[choice % std::size(kModes)]; }

// A device of data id kDeviceId on a scripted unit.
inline constexpr unsigned kDeviceId = 12;
struct Bench {
  Bench() {
    device.device_id_ = kDeviceId;
    device.AttachServices(&unit);
  }
  test_support::ScriptedUnit unit;
  Kivrel device;
};

// The host's tables (levels, values, analog-report settings) for the alarm
// ids the settings above use, as a host fills them before InitSetting.
void fill_host_tables(VelkVDevice& device);

// Asks the device for a single value, which it does not offer and says so.
void ask_value(Kivrel& device);

}  // namespace fuzz
