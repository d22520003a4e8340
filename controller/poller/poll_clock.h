#pragma once
// The poller's sense of time: when it is, and a sleep that ends early when
// the run is asked to stop. Tests put a manual clock in its place.

#include <chrono>

namespace controller {

class PollClock {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~PollClock() = default;
  virtual Clock::time_point Now() = 0;
  // Returns true when asked to stop before the time.
  virtual bool SleepUntil(Clock::time_point time) = 0;
};

}  // namespace controller
