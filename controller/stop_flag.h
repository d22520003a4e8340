#pragma once
// Asks every line to stop, and lets a line sleep until its next cycle unless
// asked to stop.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace controller {

class StopFlag {
 public:
  using Clock = std::chrono::steady_clock;

  void Request() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
  }
  bool requested() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }
  // Returns true when asked to stop before the time.
  bool SleepUntil(Clock::time_point time) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, time, [this] { return requested_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
};

}  // namespace controller
