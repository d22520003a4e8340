#include "controller/outputs/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace controller {

ServiceNotifier::ServiceNotifier(std::size_t unit_count) : unit_count_(unit_count) {
  std::uint64_t period_us = 0;
  if (sd_watchdog_enabled(0, &period_us) > 0 && period_us > 0)
    ping_every_ = std::chrono::microseconds(period_us / 2);
}

std::string ServiceNotifier::StatusText(std::size_t online, std::size_t offline) {
  return std::to_string(online) + (online == 1 ? " unit" : " units") + " online, " +
         std::to_string(offline) + " offline";
}

void ServiceNotifier::Ready() {
  const std::string status = "READY=1\nSTATUS=" + std::to_string(unit_count_) +
                             (unit_count_ == 1 ? " unit" : " units") + " initialised, polling";
  sd_notify(0, status.c_str());
  next_ping_ = std::chrono::steady_clock::now();
}

void ServiceNotifier::Stopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

int ServiceNotifier::MillisecondsToPing() const {
  if (ping_every_ == std::chrono::steady_clock::duration::zero()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      next_ping_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count() + 1, 0));
}

void ServiceNotifier::Tick() {
  if (ping_every_ == std::chrono::steady_clock::duration::zero()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_ping_) return;
  sd_notify(0, "WATCHDOG=1");
  next_ping_ = now + ping_every_;
}

void ServiceNotifier::OnCycleCompleted(const CycleCompleted& event) {
  SetOnline(event.device_id, true);
}

void ServiceNotifier::OnCommunicationChanged(const CommunicationChanged& event) {
  SetOnline(event.device_id, event.online);
}

void ServiceNotifier::SetOnline(unsigned device_id, bool online) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const bool changed = online ? online_.insert(device_id).second : online_.erase(device_id) != 0;
  if (!changed && reported_) return;
  reported_ = true;
  const std::string status = "STATUS=" + StatusText(online_.size(), unit_count_ - online_.size());
  sd_notify(0, status.c_str());
}

}  // namespace controller
