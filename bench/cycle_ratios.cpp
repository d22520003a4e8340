// Steady polling cycles of one unit in each rule mode, as a controller runs
// them with values unchanged from cycle to cycle, against a naive rebuild of
// the same snapshot (a fresh document, every member created anew), and the
// heap allocations of a steady cycle and of one snapshot text (code 801).
// Prints one table. Run: build/kivrel_ratios

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bench/quiet_stdout.h"
#include "host/services.h"
#include "kivrel/kivrel.h"
#include "kivrel/snapshot/catalogue.h"
#include "kivrel/snapshot/snapshot.h"
#include "kivrel/snapshot/value_kinds.h"
#include "tests/support/allocation_counter.h"

namespace {

namespace link = kivrel::link;
namespace snapshot = kivrel::snapshot;

// A unit that answers every read at once with the same block of values.
class ReplayLine : public host::Services {
 public:
  // The file must hold at least sizeof block_ bytes. A missing file leaves gcount() at 0 and a
  // short one leaves it too small, so both throw; bytes beyond the block are not read.
  explicit ReplayLine(const std::string& block_file) {
    std::ifstream in(block_file, std::ios::binary);
    in.read(reinterpret_cast<char*>(block_), sizeof block_);
    if (in.gcount() != static_cast<std::streamsize>(sizeof block_))
      throw std::runtime_error(block_file + ": not a whole data block");
  }

  boost::posix_time::ptime LocalTime() override { return now; }
  // The device asks for the block of its polling step.
  void ReadBits(SPModbus& device, int, int count) override {
    // One byte per coil, so count is also the number of bytes; a register below takes two bytes.
    std::copy_n(Reply(device), count, device.bit_buf_);
  }
  void ReadRegisters(SPModbus& device, int, int count) override {
    std::memcpy(device.reg_buf_, Reply(device), 2u * static_cast<unsigned>(count));
  }

  const unsigned char* block() const { return block_; }

  // Unit::Cycle moves this clock; it does not run by itself, so repeated runs see the same times.
  boost::posix_time::ptime now{boost::gregorian::date(2024, 3, 5)};

 private:
  // The reads ignore their address arguments: the device's poll_state_, counted from
  // link::kFirstStep, picks the offset of the answer in the block. A state outside the polling
  // steps makes at() throw instead of reading past the table.
  const unsigned char* Reply(const SPModbus& device) const {
    const auto step = static_cast<std::size_t>(device.poll_state_ - link::kFirstStep);
    return block_ + link::kBlockOffsets.at[step];
  }

  unsigned char block_[sizeof(Kivrel_Data_t)] = {};
};

using bench::QuietStdout;

// Runs the body in the given folder, where the device looks for ./ini/.
void in_folder(const std::string& folder, const std::function<void()>& body) {
  // The old folder is fetched before chdir, since afterwards there would be no way back; if getcwd
  // fails, || skips the chdir.
  char previous[4096];
  if (getcwd(previous, sizeof previous) == nullptr || chdir(folder.c_str()) != 0)
    throw std::runtime_error(folder + ": cannot enter");
  body();
  if (chdir(previous) != 0) throw std::runtime_error("cannot return to the working folder");
}

// Every row is visited, and the size check stops the collecting at count. With fewer SignedTenths
// rows the result is shorter, so callers loop to keys.size(). The vector holds the catalogue's own
// pointers, not copies of the text.
std::vector<const char*> measurement_keys(std::size_t count) {
  std::vector<const char*> keys;
  snapshot::for_each_row([&](const snapshot::Row& row) {
    if (row.kind == snapshot::Kind::SignedTenths && keys.size() < count) keys.push_back(row.key);
  });
  return keys;
}

// Numbers start at 1 and have at least two digits: base "04010010" with n = 0 gives "0401001001",
// with n = 19 "0401001020".
std::string numbered_id(const char* base, std::size_t n) {
  char id[32];
  std::snprintf(id, sizeof id, "%s%02zu", base, n + 1);
  return id;
}

// Mode 5: four levels on each of 20 measurements, a few of them active.
Json::Value four_level_settings() {
  Json::Value config;
  config["appSetting"]["b_mode"] = 5;
  Json::Value& settings = config["thresholdSetting"];
  const auto keys = measurement_keys(20);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Json::Value& signal = settings[numbered_id("s", i)];
    signal["ID"] = numbered_id("04010010", i);
    signal["SignalName"] = keys[i];
    // True for i = 0, 5, 10 and 15, so 4 of the 20 signals are active: their upper limit of -1000
    // lies below ordinary readings, while the others' 1000 lies above them.
    const bool active = i % 5 == 0;
    signal["UpValue"] = active ? -1000 : 1000;
    // Each recovery value lies one unit on the normal side of its limit: 999 under 1000, -1001
    // under -1000, and for the lower limits -999 above -1000.
    signal["UpReconverValue"] = active ? -1001 : 999;
    signal["UpAlarmLevel"] = 2;
    signal["Up2Value"] = 2000;
    signal["Up2ReconverValue"] = 1999;
    signal["Up2AlarmLevel"] = 1;
    signal["LowValue"] = -1000;
    signal["LowReconverValue"] = -999;
    signal["LowAlarmLevel"] = 2;
    signal["Low2Value"] = -2000;
    signal["Low2ReconverValue"] = -1999;
    signal["Low2AlarmLevel"] = 1;
  }
  return config;
}

// Mode 3: an upper and a lower comparison on each of 10 measurements.
constexpr std::size_t kComparedSignals = 10;

// The folder's ini/mobile must exist already, since ofstream creates no directories. The first key
// K gives "K_1": "0401002001,upper" and "K_2": "0401003001,lower". comparison_settings builds the
// same ids from the same keys, so a change to the bases or the count must reach both.
void write_comparison_rules(const std::string& folder) {
  std::ofstream file(folder + "/ini/mobile/kivrel.yaml");
  file << "ALARM:\n";
  const auto keys = measurement_keys(kComparedSignals);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    file << "  \"" << keys[i] << "_1\": \"" << numbered_id("04010020", i) << ",upper\"\n";
    file << "  \"" << keys[i] << "_2\": \"" << numbered_id("04010030", i) << ",lower\"\n";
  }
}

// Besides returning the configuration, this writes into the device's own maps, so it must be given
// the very device that is then initialised with the result.
Json::Value comparison_settings(Kivrel& device) {
  Json::Value config;
  config["appSetting"]["b_mode"] = 3;
  const auto keys = measurement_keys(kComparedSignals);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Two bases for each of the 10 keys make 20 rules, the 20 comparisons named in the printed
    // table.
    for (const char* base : {"04010020", "04010030"}) {
      const std::string id = numbered_id(base, i);
      Json::Value& rule = config["thresholdSetting"][id];
      rule["SignalName"] = keys[i];
      rule["NMAlarmID"] = id;
      rule["ID"] = id;
      rule["SignalNumber"] = "1";
      device.level_map_[id] = 2;
      device.value_map_[id] = 30.0f;
    }
  }
  return config;
}

// The device keeps a pointer to the line. The line is declared first, so it is built before the
// device and destroyed after it; swapping the two members would break that. A Unit must also stay
// at its address, which is why main holds each through a unique_ptr.
struct Unit {
  ReplayLine line;
  Kivrel device;

  explicit Unit(const std::string& block_file) : line(block_file) {
    device.AttachServices(&line);
    device.device_id_ = 1;
  }

  // One whole polling cycle: the clock moves a second, then process_payload runs once for each
  // block. The values stay the same from cycle to cycle; only the time differs.
  void Cycle() {
    line.now += boost::posix_time::seconds(1);
    device.RefreshStatus();
    for (std::size_t step = 0; step < link::kBlockCount; ++step) device.process_payload(0, 0);
  }
};

// CPU time of this thread: other programs on the machine do not count.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Returns the total for all calls; callers divide. The cost of calling through std::function is
// included for body and reference alike.
double seconds_for(const std::function<void()>& body, int calls) {
  const double start = thread_seconds();
  for (int i = 0; i < calls; ++i) body();
  return thread_seconds() - start;
}

// The body's time per call and its ratio to the reference's, each the
// median of runs that alternate between the two, so that a slower moment of
// the machine weighs on both alike.
struct Timing {
  double seconds;
  // The median of the ratios of single runs, not the quotient of two medians, so each ratio
  // compares times taken next to each other.
  double ratio;
};

// After 100 warm-up calls, the number of calls doubles until one run takes at least 0.01 s of CPU
// time, with 2^24 as the limit. A body of 30 microseconds ends at 512 calls: 256 take 7.7 ms, 512
// take 15.4 ms. The reference gets its own number, so both runs are long enough for the clock.
Timing time_against(const std::function<void()>& reference, const std::function<void()>& body) {
  constexpr int kRuns = 15;
  constexpr double kRunSeconds = 0.01;
  for (int i = 0; i < 100; ++i) body();
  int calls = 1;
  while (seconds_for(body, calls) < kRunSeconds && calls < (1 << 24)) calls *= 2;
  int reference_calls = 1;
  while (seconds_for(reference, reference_calls) < kRunSeconds && reference_calls < (1 << 24))
    reference_calls *= 2;
  std::vector<double> times, ratios;
  for (int run = 0; run < kRuns; ++run) {
    const double reference_time = seconds_for(reference, reference_calls) / reference_calls;
    const double time = seconds_for(body, calls) / calls;
    times.push_back(time);
    ratios.push_back(time / reference_time);
  }
  // nth_element is enough because only the middle value matters: index 7 of the 15 runs. It
  // reorders the vector, so times and ratios no longer match by index afterwards.
  const auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  return {median(times), median(ratios)};
}

// Three calls run before the counter exists, so that buffers filled on first use are not charged
// to the steady cycle. The result is a mean and can be a fraction.
double allocations_per_call(const std::function<void()>& body) {
  for (int i = 0; i < 3; ++i) body();
  constexpr int kCalls = 50;
  const test_support::AllocationCounter allocations;
  for (int i = 0; i < kCalls; ++i) body();
  return static_cast<double>(allocations.count()) / kCalls;
}

// What a naive generator does each cycle: a new document, every member,
// text and key created anew.
void naive_rebuild(const Kivrel_Data_t& data, Json::Value& published) {
  Json::Value fresh(Json::objectValue);
  // The reference stays valid while the loop adds members to fresh, because JsonCpp keeps an
  // object's members in a std::map, whose nodes do not move.
  Json::Value& alerts = fresh[snapshot::kAlertArrayKey];
  snapshot::for_each_row([&](const snapshot::Row& row) {
    const std::uint16_t raw = link::value_of(data, row.source);
    const Json::Value value = snapshot::value_of_kind(row, raw);
    const char* begin = nullptr;
    const char* end = nullptr;
    // For a text, getString yields its bounds and the new Json::Value copies the characters, so
    // the rebuild pays for the text even where value merely refers to it. Other kinds are copied
    // as they are.
    fresh[row.key] = value.getString(&begin, &end) ? Json::Value(begin, end) : value;
    if (row.kind == snapshot::Kind::AlarmPoint) alerts[row.key] = snapshot::alarm_active(raw);
  });
  const std::string_view time = snapshot::update_time_text(data.time_stamp).view();
  fresh[snapshot::kUpdateTimeKey] = Json::Value(time.data(), time.data() + time.size());
  // After the swap fresh holds the previous document, which is destroyed on return; the measured
  // time therefore includes freeing a whole document.
  published.swap(fresh);
}

// Code 801 after each new cycle of a unit whose snapshot only it rebuilds.
double code801_allocations(Unit& unit) {
  std::vector<char> text(1 << 20);
  int used = 0;
  const auto snapshot_text = [&] {
    unit.device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), used);
  };
  for (int i = 0; i < 3; ++i) {
    unit.Cycle();
    snapshot_text();
  }
  constexpr int kCalls = 50;
  std::size_t total = 0;
  for (int i = 0; i < kCalls; ++i) {
    unit.Cycle();
    const test_support::AllocationCounter allocations;
    snapshot_text();
    total += allocations.count();
  }
  return static_cast<double>(total) / kCalls;
}

// All three are finished texts. The goal is only printed beside the figure: nothing compares them,
// and the exit status does not depend on it.
struct Figure {
  std::string measured;
  std::string now;
  std::string goal;
};

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The first pass finds the longest label, so that the second can align the columns to it.
void print(const std::vector<Figure>& figures) {
  std::size_t width = 0;
  for (const Figure& f : figures) width = std::max(width, f.measured.size());
  std::printf("%-*s  %10s  %s\n", static_cast<int>(width), "measured", "now", "goal");
  for (const Figure& f : figures)
    std::printf("%-*s  %10s  %s\n", static_cast<int>(width), f.measured.c_str(), f.now.c_str(),
                f.goal.c_str());
}

}  // namespace

int main() {
  const std::string data_dir = KIVREL_TEST_DATA_DIR;
  const std::string block_file = data_dir + "/snapshot/data/plausible.block";
  const std::string examples = KIVREL_EXAMPLES_DIR;
  char scratch[] = "/tmp/kivrel-ratios-XXXXXX";
  if (mkdtemp(scratch) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  const std::string mobile = std::string(scratch) + "/ini/mobile";
  if (std::system(("mkdir -p '" + mobile + "'").c_str()) != 0)
    throw std::runtime_error(mobile + ": cannot make");
  write_comparison_rules(scratch);

  std::vector<Figure> figures;
  std::vector<std::unique_ptr<Unit>> units;
  {
    const QuietStdout quiet;
    for (int mode : {1, 2, 3, 5}) {
      auto unit = std::make_unique<Unit>(block_file);
      Json::Value config;
      config["appSetting"]["b_mode"] = mode;
      if (mode == 5) config = four_level_settings();
      if (mode == 3) config = comparison_settings(unit->device);
      in_folder(mode == 3 ? std::string(scratch) : examples,
                [&] { unit->device.InitSetting(config); });
      for (const auto& [key, rule] : unit->device.ai_map_) {
        VelkVDevice::BAOSetting& setting = unit->device.ao_setting_map_[rule.first];
        setting.abs_enabled = true;
        setting.abs_delta = 0.5f;
      }
      units.push_back(std::move(unit));
    }
  }
  Unit& mode1 = *units[0];
  Unit& mode2 = *units[1];
  Unit& mode3 = *units[2];
  Unit& mode5 = *units[3];

  Timing naive{}, t1{}, t2{}, t3{}, t5{};
  double a1 = 0, a2 = 0, a3 = 0, a5 = 0, a801 = 0;
  {
    const QuietStdout quiet;
    Kivrel_Data_t data{};
    std::memcpy(&data, mode1.line.block(), sizeof data);
    Json::Value published;
    const auto rebuild = [&] { naive_rebuild(data, published); };
    naive = time_against(rebuild, rebuild);
    t1 = time_against(rebuild, [&] { mode1.Cycle(); });
    t2 = time_against(rebuild, [&] { mode2.Cycle(); });
    t3 = time_against(rebuild, [&] { mode3.Cycle(); });
    t5 = time_against(rebuild, [&] { mode5.Cycle(); });
    a1 = allocations_per_call([&] { mode1.Cycle(); });
    a2 = allocations_per_call([&] { mode2.Cycle(); });
    a3 = allocations_per_call([&] { mode3.Cycle(); });
    a5 = allocations_per_call([&] { mode5.Cycle(); });
    a801 = code801_allocations(mode2);
  }

  const auto ratio = [&](const Timing& t) { return fixed(t.ratio, 3); };
  figures.push_back(
      {"naive rebuild of the snapshot, CPU microseconds", fixed(naive.seconds * 1e6, 1), ""});
  figures.push_back(
      {"mode 1 cycle (8 AI and 19 ALARM rules) / naive rebuild", ratio(t1), "<= 0.25"});
  figures.push_back({"mode 2 cycle / naive rebuild", ratio(t2), ""});
  figures.push_back({"mode 3 cycle (20 comparisons) / naive rebuild", ratio(t3), ""});
  figures.push_back({"mode 5 cycle (20 signals x 4 levels) / naive rebuild", ratio(t5), "<= 0.30"});
  figures.push_back(
      {"heap allocations per steady cycle: modes 2 / 1 / 3 / 5",
       fixed(a2, 0) + " / " + fixed(a1, 0) + " / " + fixed(a3, 0) + " / " + fixed(a5, 0),
       "0 / 0 / 0 / 0"});
  figures.push_back({"allocations of one code-801 call", fixed(a801, 0), "<= 5"});
  print(figures);
  std::system(("rm -rf '" + std::string(scratch) + "'").c_str());
  return 0;
}
