#pragma once
// Asks a line to stop, and lets it sleep until its next cycle unless asked
// to stop or woken: the poller's clock in a running program.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "controller/poller/poll_clock.h"

namespace controller {

class StopFlag : public PollClock {
 public:
  void Request() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
  }
  // Ends the sleep under way, or the next one, early.
  void Wake() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }
  bool requested() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }
  Clock::time_point Now() override { return Clock::now(); }
  bool SleepUntil(Clock::time_point time) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // A time already past (back-to-back cycles) arms no timer.
    if (time > Clock::now())
      changed_.wait_until(lock, time, [this] { return requested_ || woken_; });
    woken_ = false;
    return requested_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool woken_ = false;
};

}  // namespace controller
