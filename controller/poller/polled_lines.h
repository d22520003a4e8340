#pragma once
// The lines of a run, each polled by its own poller on a thread of its own,
// and the units each line polls. The set of units may change while they are
// polled: a line whose units change takes its new list between two rounds,
// keeping how the units it polls already stand; a line left without units
// stops; a line new to the run starts. Lines whose units stay the same are
// not touched.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/line/line.h"
#include "controller/outputs/sink.h"
#include "controller/poller/command_queue.h"
#include "controller/poller/line_poller.h"
#include "controller/poller/stop_flag.h"
#include "controller/poller/unit.h"

namespace controller {

class PolledLines {
 public:
  // finished: an eventfd written once each time a poller ends.
  PolledLines(const PollSettings& settings, Sink& outputs, CommandRouter& router, int finished);
  // Stops the pollers still running.
  ~PolledLines();
  PolledLines(const PolledLines&) = delete;
  PolledLines& operator=(const PolledLines&) = delete;

  // Opens the lines the units need that are not open yet, and checks each
  // unit's address on its line; throws StartupError, leaving what is polled
  // as it was.
  void Prepare(const std::vector<Unit*>& units);
  // The units polled from now on, in their order; returns once no poller
  // uses a unit left out. A unit that moves from one line to another, as
  // one called for again after a call that left it out, goes on as it stood
  // (see LinePoller::Offer). `waiting` is called now and then meanwhile.
  // The lines not prepared are opened first (throws StartupError).
  void Poll(const std::vector<Unit*>& units, const std::function<void()>& waiting);
  // Closes the lines left without units.
  void CloseUnused();
  // Starts the pollers; those made later start at once.
  void Start();
  // Asks every poller to stop, and waits for them.
  void Stop();
  // Whether every poller has ended.
  bool AllEnded() const;
  // Whether a poller failed (an output could not be written).
  bool AnyFailed() const;

 private:
  struct Polled {
    std::string name;
    LineOptions options;
    std::unique_ptr<Line> line;
    std::unique_ptr<CommandQueue> commands;
    std::vector<Unit*> units;
    std::unique_ptr<StopFlag> stop;
    std::unique_ptr<LinePoller> poller;
    std::thread thread;
    std::atomic<bool> ended{false};
  };

  Polled* Find(const std::vector<std::unique_ptr<Polled>>& lines, const LineOptions& options) const;
  void Open(Unit& unit);
  void Change(Polled& line, std::vector<Unit*> units, const std::function<void()>& waiting);
  void StartPoller(Polled& line);
  void EndPoller(Polled& line);

  const PollSettings& settings_;
  Sink& outputs_;
  CommandRouter& router_;
  const int finished_;
  bool started_ = false;
  bool failed_ = false;  // a poller ended earlier failed
  // How the units left out stood, for a line that takes them later.
  std::vector<LinePoller::Progress> departed_;
  std::vector<std::unique_ptr<Polled>> lines_;
  std::vector<std::unique_ptr<Polled>> prepared_;
};

}  // namespace controller
