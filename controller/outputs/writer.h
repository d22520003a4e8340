#pragma once
// The outputs' writer: the polling threads hand it each event, which it
// copies and returns. Its delivery thread takes what arrived once every unit
// has ended a cycle since the last time, or once the first of it has waited
// a round; has the history store it; and then hands it, in the order it
// came, to the outputs that follow (the status board behind the web page and
// the control socket, MQTT, the journal, the files). Its disk thread stores
// the history, all the rows taken in one transaction; its files thread
// writes the files the outputs queued, each at most once a batch.
//
// A cycle is passed on as done once the history holds it. When the history
// cannot be written (a commit that takes longer than the stall limit, or
// fails), the events are passed on without waiting, marked not stored, the
// status board says why, the rows wait in the history's backlog, and the
// disk thread tries again until it can; what the backlog gave up is said in
// one warning once writing resumes, or at the end.
//
// What waits for the delivery thread is bounded: while it is held up (a
// commit that stalls, an output that blocks), a unit's cycle that begins
// with the queue full is given up whole, its block and checked values, and
// at twice that nothing more joins; alarm changes, communication events,
// commands and analog reports are kept until then. What was given up is said
// in one warning once the delivery thread takes the queue again. A full
// queue is taken without waiting for its round to complete.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/outputs/event_copy.h"
#include "controller/outputs/sink.h"

namespace controller {

class HistorySink;

// An output that writes a file: it queues in its events and writes here, on
// the writer's files thread. Throws OutputError.
class QueuedFile {
 public:
  virtual ~QueuedFile() = default;
  // Whether WriteQueued has anything to do: the files thread is woken only then.
  virtual bool Waiting() = 0;
  virtual void WriteQueued() = 0;
};

struct WriterSettings {
  // The polling interval: what arrived waits at most this long for the
  // round to complete.
  double round_seconds = 5;
  // A commit that takes longer: events are passed on without waiting for it.
  double stall_seconds = 10;
  // How often a history that could not be written is tried again.
  double retry_seconds = 10;
  // The events that may wait for the delivery thread, for each unit: a few
  // rounds' worth of cycles and their checked values.
  std::size_t queued_per_unit = 256;
  // On a recorded clock, polling as fast as the outputs allow: a full queue
  // has the handing thread wait for room instead of giving cycles up.
  bool wait_for_room = false;
};

// What did not join the writer's queue.
struct NotQueued {
  long long cycles = 0;
  long long values = 0;  // checked values
  long long other = 0;   // alarm changes, communication events, commands, reports
  bool any() const { return cycles + values + other != 0; }
};

class Writer : public Sink {
 public:
  // history: none without --history. Told where the history stands:
  // `history_state`, with an empty text when it is written again.
  Writer(const std::vector<unsigned>& device_ids, WriterSettings settings, HistorySink* history,
         Sink& delivered, std::vector<QueuedFile*> files,
         std::function<void(const std::string&)> history_state);
  ~Writer() override;

  void Start();
  // Passes on what is left, writes the files and ends the threads. False
  // when an output failed (it is logged).
  bool Stop();

  bool WantsSnapshot(const CycleCompleted& cycle) const override;
  void OnCycleCompleted(const CycleCompleted& event) override { Add(event); }
  void OnCycleFailed(const CycleFailed& event) override { Add(event); }
  void OnAlarmChanged(const AlarmChanged& event) override { Add(event); }
  void OnAnalogReported(const AnalogReported& event) override { Add(event); }
  void OnCommunicationChanged(const CommunicationChanged& event) override { Add(event); }
  void OnCommandCompleted(const CommandCompleted& event) override { Add(event); }
  // A round waits for the units of the run as it stands.
  void OnUnitListChanged(const UnitListChanged& event) override;
  // Returns once every event handed over before the call has been passed on,
  // the history holding it unless it could not be written; the batch is
  // taken without waiting for its round. For the main thread: the history
  // then holds all there is of a unit that returns.
  void PassOnHandedOver();

 private:
  using Clock = std::chrono::steady_clock;

  // Throws OutputsStopped once an output has failed.
  template <class Event>
  void Add(const Event& event);
  std::size_t UnitAt(unsigned device_id) const;
  bool Queues(bool cycle_part, bool ends_cycle, std::size_t unit);
  static void SayWhatWasNotQueued(const NotQueued& not_queued, std::size_t limit);
  void SetQueueLimit();
  bool RoundComplete() const;
  bool Full() const;
  void Deliver();
  bool Store();
  void PassOn(bool stored);
  bool AnyFileWaiting() const;
  void WriteToDisk();
  void WriteFiles();
  void StoreOnDisk(std::unique_lock<std::mutex>& lock);
  void SayWhatWasLost();
  void Failed(const OutputError& error);

  const WriterSettings settings_;
  HistorySink* const history_;
  Sink& delivered_;
  const std::vector<QueuedFile*> files_;
  const std::function<void(const std::string&)> history_state_;
  std::vector<unsigned> device_ids_;  // sorted

  std::mutex mutex_;  // over what follows
  std::condition_variable arrived_;
  std::condition_variable room_;  // the delivery thread has taken the queue
  EventCopies incoming_;
  std::vector<char> ended_cycle_;  // by device_ids_'s order
  std::size_t units_ended_ = 0;
  std::size_t queue_limit_ = 0;    // events waiting from which cycles are given up
  std::vector<char> cycle_begun_;  // by device_ids_'s order: its cycle is queued or given up
  std::vector<char> giving_up_;    // by device_ids_'s order: the cycle under way is given up
  NotQueued not_queued_;
  std::optional<Clock::time_point> first_arrived_;
  bool stopping_ = false;
  bool hurried_ = false;  // the batch waiting is taken without its round
  long long batches_taken_ = 0;
  long long batches_passed_ = 0;
  std::condition_variable passed_on_;
  std::atomic<bool> failed_{false};  // an output failed: the run stops

  // The disk thread's work, under mutex_.
  std::condition_variable disk_work_;
  std::condition_variable stored_;
  long long store_asked_ = 0;  // batches taken
  long long store_done_ = 0;   // the batches the history holds
  std::condition_variable files_work_;
  bool files_asked_ = false;
  bool delivered_all_ = false;  // the delivery thread has ended
  bool tried_last_ = false;     // the history tried once more after that
  bool writing_ = true;         // the history is written as asked
  std::optional<Clock::time_point> next_try_;
  std::string not_written_;  // why not, while it is not

  EventCopies batch_;  // the delivery thread's
  std::thread delivery_;
  std::thread disk_;
  std::thread files_thread_;
};

}  // namespace controller
