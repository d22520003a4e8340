#pragma once
// What the poller tells its outputs (history, snapshot file, trace, status,
// and any later one): a few events, each a call on every sink in turn. The
// poller calls the trace and the writer (controller/outputs/writer.h) on the
// thread of the unit's line; the writer copies the event and returns, and
// hands it to the other outputs from a thread of its own once the history
// holds it. A sink must be thread-safe and must never block for long; one
// that writes a file queues the event and writes on the writer's disk
// thread. Texts and bytes in an event are valid for the call only.

#include <json/forwards.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace controller {

using LocalTime = boost::posix_time::ptime;

// cycle 0 is the block handed over from a cache before polling.
struct CycleCompleted {
  unsigned device_id = 0;
  long long cycle = 0;
  LocalTime time;             // the block's time stamp
  std::string_view block;     // the data block handed over; empty when none
  int data_id = -1;           // the code the block was handed over under; -1: none
  std::string_view snapshot;  // code 801's text; empty when not asked for or not given
  double seconds = 0;         // how long the cycle took
  int requests_retried = 0;
  // The device's snapshot document itself (code 803); none when not asked
  // for or not given, and never past the writer.
  const Json::Value* document = nullptr;
  std::size_t active_alarms = 0;  // after the cycle
  // Set by the writer: there is a history and it does not hold the cycle,
  // since it cannot be written now.
  bool not_stored = false;
};

struct CycleFailed {
  unsigned device_id = 0;
  LocalTime time;
  std::string_view reason;
  int requests_retried = 0;
};

struct AlarmChanged {
  unsigned device_id = 0;
  LocalTime time;
  std::string_view id;  // the host's alarm id
  std::string_view alarm_id;
  std::string_view name;
  std::string_view text;
  int level = 0;
  unsigned seq = 0;  // the running number that tells alarms of the same ids apart
  bool raised = false;
};

struct AnalogReported {
  unsigned device_id = 0;
  LocalTime time;
  std::string_view alarm_id;
  std::string_view name;
  double value = 0;
  bool report = false;  // an analog report, else a checked value
};

struct CommunicationChanged {
  unsigned device_id = 0;
  LocalTime time;
  bool online = false;
  std::string_view reason;
};

struct CommandCompleted {
  unsigned device_id = 0;
  LocalTime time;
  std::string_view command;  // as the user gave it
  std::string_view outcome;
  bool acknowledged = false;
};

// A unit joins the run or leaves it, after a reload of the units file added
// or removed its entry. It leaves after its last event and joins before its
// first. A unit whose entry changed joins again while still listed: its
// line, address or snapshot file may be new.
struct UnitListChanged {
  unsigned device_id = 0;
  LocalTime time;
  bool added = false;     // else removed
  std::string_view line;  // its line's name
  int slave = 1;
  std::string_view snapshot;  // its --snapshot file; empty: none
};

// Thrown by a sink that can no longer write its output: the run stops, with
// exit status 1.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown to a poller once an output has failed and the failure has been
// logged: the poller stops without saying it again.
class OutputsStopped : public OutputError {
 public:
  OutputsStopped() : OutputError("an output has failed") {}
};

class Sink {
 public:
  virtual ~Sink() = default;

  // Whether the cycle's event, complete but for its snapshot document,
  // should carry the document.
  virtual bool WantsDocument(const CycleCompleted& /*cycle*/) const { return false; }
  // Whether the cycle's event, complete but for its snapshot text (its
  // document already there when one was wanted), should carry the text.
  virtual bool WantsSnapshot(const CycleCompleted& /*cycle*/) const { return false; }

  virtual void OnCycleCompleted(const CycleCompleted&) {}
  virtual void OnCycleFailed(const CycleFailed&) {}
  virtual void OnAlarmChanged(const AlarmChanged&) {}
  virtual void OnAnalogReported(const AnalogReported&) {}
  virtual void OnCommunicationChanged(const CommunicationChanged&) {}
  virtual void OnCommandCompleted(const CommandCompleted&) {}
  virtual void OnUnitListChanged(const UnitListChanged&) {}
};

// The outputs in the order they hear of each event. Every one hears of it
// even when one before it fails; the first failure is thrown after.
class Sinks : public Sink {
 public:
  void Add(Sink& sink) { sinks_.push_back(&sink); }

  bool WantsDocument(const CycleCompleted& cycle) const override {
    for (const Sink* sink : sinks_)
      if (sink->WantsDocument(cycle)) return true;
    return false;
  }
  bool WantsSnapshot(const CycleCompleted& cycle) const override {
    for (const Sink* sink : sinks_)
      if (sink->WantsSnapshot(cycle)) return true;
    return false;
  }
  void OnCycleCompleted(const CycleCompleted& event) override {
    Each(&Sink::OnCycleCompleted, event);
  }
  void OnCycleFailed(const CycleFailed& event) override { Each(&Sink::OnCycleFailed, event); }
  void OnAlarmChanged(const AlarmChanged& event) override { Each(&Sink::OnAlarmChanged, event); }
  void OnAnalogReported(const AnalogReported& event) override {
    Each(&Sink::OnAnalogReported, event);
  }
  void OnCommunicationChanged(const CommunicationChanged& event) override {
    Each(&Sink::OnCommunicationChanged, event);
  }
  void OnCommandCompleted(const CommandCompleted& event) override {
    Each(&Sink::OnCommandCompleted, event);
  }
  void OnUnitListChanged(const UnitListChanged& event) override {
    Each(&Sink::OnUnitListChanged, event);
  }

 private:
  template <class Event>
  void Each(void (Sink::*handler)(const Event&), const Event& event) {
    std::exception_ptr failed;
    for (Sink* sink : sinks_) {
      try {
        (sink->*handler)(event);
      } catch (const OutputError&) {
        if (!failed) failed = std::current_exception();
      }
    }
    if (failed) std::rethrow_exception(failed);
  }

  std::vector<Sink*> sinks_;
};

}  // namespace controller
