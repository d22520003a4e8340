#pragma once
// The notification output: alarms raised and cleared, units going offline
// and coming back, and, for the targets that ask, command outcomes, told to
// webhooks and by e-mail. An event returns at once: a thread of its own
// stores it in the queue, and each target has a thread that delivers.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller/notify/delivery.h"
#include "controller/notify/queue.h"
#include "controller/notify/targets.h"
#include "controller/notify/transport.h"
#include "controller/outputs/sink.h"

namespace controller::notify {

struct NotifySetup {
  std::vector<Target> targets;
  std::string queue;        // the queue's file
  long long queue_max = 0;  // events kept at most
  std::string controller;   // this machine's name in the messages
};

// The queue beside the history (HISTORY.notify-queue), else notify-queue.db
// in the working directory; a week of events at one a minute per unit.
NotifySetup notify_setup(std::vector<Target> targets, const std::string& history,
                         std::size_t units);

class NotifySink : public Sink {
 public:
  // Opens the queue and reads the targets' secrets; throws StartupError.
  explicit NotifySink(NotifySetup setup);
  ~NotifySink() override;

  void Start();
  // Stores what came, sends what waits to the targets that answer (one try,
  // window or not), and ends the threads, all within some 10 s. What is not
  // delivered stays in the queue for the next run.
  void Stop();

  // An alarm raised before the start and still active: its clearing will
  // tell since when.
  void RestoreRaised(unsigned device_id, std::string_view id, const LocalTime& since);

  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnAlarmChanged(const AlarmChanged& event) override;
  void OnCommunicationChanged(const CommunicationChanged& event) override;
  void OnCommandCompleted(const CommandCompleted& event) override;

 private:
  struct Incoming {
    EventKind kind;
    unsigned device_id;
    int level;
    Json::Value record;
    std::string block;  // an alarm's: the unit's last data block, for its values
  };
  struct Worker {
    Target target;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Delivery> delivery;
    bool woken = false;
    std::thread thread;
  };

  bool AnyWants(EventKind kind, unsigned device_id, int level) const;
  void Take(Incoming incoming);
  void Store();
  void Deliver(Worker& worker);
  void StoreWaiting(std::unique_lock<std::mutex>& lock);

  NotifySetup setup_;
  Queue queue_;
  Deadline give_up_;
  std::vector<std::unique_ptr<Worker>> workers_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Incoming> waiting_;  // taken from the pollers, not yet stored
  std::map<unsigned, std::string> blocks_;
  std::map<std::pair<unsigned, std::string>, LocalTime> raised_;
  bool stop_ = false;
  std::thread store_thread_;
};

}  // namespace controller::notify
