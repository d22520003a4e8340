#include "controller/outputs/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace controller {

ServiceNotifier::ServiceNotifier(const StatusBoard& board)
    : board_(board), enabled_(std::getenv("NOTIFY_SOCKET") != nullptr) {
  // A watchdog period of 30 s gives a ping every 15 s; with no watchdog for this process
  // ping_every_ stays zero, which switches the pings off.
  std::uint64_t period_us = 0;
  if (enabled_ && sd_watchdog_enabled(0, &period_us) > 0 && period_us > 0)
    ping_every_ = std::chrono::microseconds(period_us / 2);
}

std::string ServiceNotifier::StatusText(const std::vector<UnitStatus>& units) {
  const auto online = static_cast<std::size_t>(
      std::count_if(units.begin(), units.end(), [](const UnitStatus& u) { return u.online; }));
  return std::to_string(online) + (online == 1 ? " unit" : " units") + " online, " +
         std::to_string(units.size() - online) + " offline";
}

void ServiceNotifier::Ready() {
  if (!enabled_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  sent_ = "STATUS=" + StatusText(board_.Units());
  sd_notify(0, ("READY=1\n" + sent_).c_str());
  // Makes the first ping due at once.
  next_ping_ = std::chrono::steady_clock::now();
}

// The service manager takes the reload as begun at the time given.
void ServiceNotifier::Reloading() {
  if (!enabled_) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  sd_notify(0, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) +
                "\nSTATUS=reading the units file again")
                   .c_str());
}

void ServiceNotifier::Stopping() {
  if (enabled_) sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

int ServiceNotifier::MillisecondsToPing() const {
  if (ping_every_ == std::chrono::steady_clock::duration::zero()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      next_ping_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, INT_MAX));
}

void ServiceNotifier::Tick() {
  if (ping_every_ == std::chrono::steady_clock::duration::zero()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_ping_) return;
  sd_notify(0, "WATCHDOG=1");
  // Counted from now, so a late ping is not followed by a burst.
  next_ping_ = now + ping_every_;
}

void ServiceNotifier::Report() {
  if (!enabled_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (sent_.empty()) return;  // not ready yet
  const std::string status = "STATUS=" + StatusText(board_.Units());
  if (status == sent_) return;
  sent_ = status;
  sd_notify(0, status.c_str());
}

}  // namespace controller
