// Bytes the history takes per unit and cycle: a day (or --hours H) of cycles
// one second apart, the unit's values changing slowly (a measurement moves
// by a tenth every half minute or so, a run-time counter every minute), with
// the eight analog values a mode-1 unit checks every cycle. Prints the bytes
// per cycle and the megabytes per unit and day.
// Run: build/kivrel_history_size [--hours H] [--keyframe MINUTES]

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "controller/outputs/block_change.h"
#include "controller/outputs/history_sink.h"

namespace {

// Register offsets in the block of measurements that drift, each with the
// seconds between its steps.
struct Drift {
  std::size_t offset;
  int period;
};
constexpr Drift kDrifts[] = {{89, 31},  {91, 37},  {93, 29},  {95, 43},
                             {109, 41}, {111, 53}, {161, 47}, {192, 59}};
constexpr std::size_t kRunTimeOffset = 121;

std::uint16_t word_at(const std::string& block, std::size_t offset) {
  std::uint16_t word;
  std::memcpy(&word, block.data() + offset, sizeof word);
  return word;
}

void put_word(std::string& block, std::size_t offset, std::uint16_t word) {
  std::memcpy(block.data() + offset, &word, sizeof word);
}

std::string read_block(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (block.size() != 558) throw std::runtime_error(path + ": not a whole data block");
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  double hours = 24;
  double keyframe_minutes = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--hours") == 0) hours = std::stod(argv[i + 1]);
    if (std::strcmp(argv[i], "--keyframe") == 0) keyframe_minutes = std::stod(argv[i + 1]);
  }
  char name[] = "/tmp/kivrel-history-size-XXXXXX";
  const std::string folder = mkdtemp(name);
  const std::string path = folder + "/history.db";
  std::string block = read_block(KIVREL_TEST_DATA_DIR "/snapshot/data/plausible.block");
  const auto start = boost::posix_time::time_from_string("2026-03-01 00:00:00");
  const long cycles = static_cast<long>(hours * 3600);
  {
    controller::HistorySink history;
    history.Open(path, {keyframe_minutes, std::nullopt});
    for (long n = 0; n < cycles; ++n) {
      const auto time = start + boost::posix_time::seconds(n);
      for (const Drift& drift : kDrifts)
        if (n % drift.period == 0)
          put_word(block, drift.offset,
                   static_cast<std::uint16_t>(word_at(block, drift.offset) +
                                              ((n / drift.period) % 4 < 2 ? 1 : -1)));
      if (n % 60 == 0)
        put_word(block, kRunTimeOffset,
                 static_cast<std::uint16_t>(word_at(block, kRunTimeOffset) + 1));
      controller::expect_time_stamp(block, time);
      for (std::size_t k = 0; k < std::size(kDrifts); ++k) {
        const std::string alarm_id = "040100100" + std::to_string(k + 1);
        history.OnAnalogReported(
            {1, time, alarm_id, "AI", word_at(block, kDrifts[k].offset) / 10.0, false});
      }
      controller::CycleCompleted event;
      event.device_id = 1;
      event.cycle = n + 1;
      event.time = time;
      event.block = block;
      event.data_id = 5156;
      history.OnCycleCompleted(event);
    }
  }
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  std::printf("history of %ld cycles one second apart, a keyframe every %g minutes\n", cycles,
              keyframe_minutes);
  std::printf("bytes per cycle                          %10.1f\n",
              bytes / static_cast<double>(cycles));
  std::printf("MB per unit and day (goal <= 10)         %10.2f\n",
              bytes / static_cast<double>(cycles) * 86400 / 1e6);
  std::filesystem::remove_all(folder);
  return 0;
}
