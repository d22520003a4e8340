#pragma once
// The controller as a systemd service of Type=notify: it tells the service
// manager when its devices are initialised, how many units are online (from
// the status board, which hears of each event first), and pings the watchdog
// when the unit file asks for one. Outside systemd (no NOTIFY_SOCKET) it
// does nothing.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "controller/outputs/sink.h"
#include "controller/outputs/status_board.h"

namespace controller {

class ServiceNotifier : public Sink {
 public:
  explicit ServiceNotifier(const StatusBoard& board);

  void Ready();
  // While the units file is read again; Ready once it has been.
  void Reloading();
  void Stopping();
  // From one thread: how long it may sleep before the next watchdog ping
  // (-1: no watchdog), and the ping when it is due, at half the period.
  int MillisecondsToPing() const;
  void Tick();

  void OnCycleCompleted(const CycleCompleted&) override { Report(); }
  void OnCycleFailed(const CycleFailed&) override { Report(); }
  void OnCommunicationChanged(const CommunicationChanged&) override { Report(); }
  void OnUnitListChanged(const UnitListChanged&) override { Report(); }

  // "3 units online, 1 offline".
  static std::string StatusText(const std::vector<UnitStatus>& units);

 private:
  // Sends the status when it changed since it was last sent.
  void Report();

  const StatusBoard& board_;
  const bool enabled_;
  std::chrono::steady_clock::duration ping_every_{};
  std::chrono::steady_clock::time_point next_ping_{};
  std::mutex mutex_;
  std::string sent_;
};

}  // namespace controller
