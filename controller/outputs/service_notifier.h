#pragma once
// The controller as a systemd service of Type=notify: it tells the service
// manager when its devices are initialised, how many units are online, and
// pings the watchdog when the unit file asks for one. Outside systemd
// (no NOTIFY_SOCKET) every call does nothing.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

#include "controller/outputs/sink.h"

namespace controller {

class ServiceNotifier : public Sink {
 public:
  explicit ServiceNotifier(std::size_t unit_count);

  void Ready();
  void Stopping();
  // From one thread: how long it may sleep before the next watchdog ping
  // (-1: no watchdog), and the ping when it is due, at half the period.
  int MillisecondsToPing() const;
  void Tick();

  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnCommunicationChanged(const CommunicationChanged& event) override;

  // "3 units online, 1 offline".
  static std::string StatusText(std::size_t online, std::size_t offline);

 private:
  void SetOnline(unsigned device_id, bool online);

  const std::size_t unit_count_;
  std::chrono::steady_clock::duration ping_every_{};
  std::chrono::steady_clock::time_point next_ping_{};
  std::mutex mutex_;
  std::set<unsigned> online_;
  bool reported_ = false;
};

}  // namespace controller
