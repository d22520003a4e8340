#pragma once
// The recorded blocks of one unit, played to its device one cycle at a time:
// the line answers from the block of the cycle, the device's clock stands at
// the block's time, and the end of each cycle moves on to the next block.
// When the blocks run out the run is asked to stop.

#include <boost/date_time/posix_time/ptime.hpp>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "controller/line/replay_line.h"
#include "controller/outputs/history_readers.h"
#include "controller/outputs/sink.h"
#include "controller/poller/stop_flag.h"

namespace controller {

// A line on standard error every few seconds: the share done and the time
// left.
class ReplayProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{3};

  ReplayProgress(long long total, std::function<Clock::time_point()> now, std::ostream& out);
  void Done(long long done);

 private:
  long long total_;
  std::function<Clock::time_point()> now_;
  std::ostream& out_;
  Clock::time_point started_;
  Clock::time_point next_;
};

class Recording : public Sink {
 public:
  // Reads the unit's first block; throws StartupError naming the file when
  // the range holds none of its blocks.
  Recording(const std::string& path, const HistoryRange& range, ReplayLine& line, StopFlag& stop);

  long long cycles() const { return cycles_; }
  long long played() const { return played_; }
  LocalTime Now() const { return time_; }
  // The time of every block played so far, oldest first.
  const std::vector<std::string>& block_times() const { return block_times_; }
  void ReportProgressTo(ReplayProgress* progress) { progress_ = progress; }

  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnCycleFailed(const CycleFailed& event) override;

 private:
  // Takes the next block; false after the last.
  bool Advance();
  void Next(unsigned device_id);

  std::string path_;
  unsigned device_id_;
  HistoryBlocks blocks_;
  ReplayLine& line_;
  StopFlag& stop_;
  ReplayProgress* progress_ = nullptr;
  long long cycles_ = 0;
  long long played_ = 0;
  ReadBlock current_;
  LocalTime time_;
  std::vector<std::string> block_times_;
};

}  // namespace controller
