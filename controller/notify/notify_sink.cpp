#include "controller/notify/notify_sink.h"

#include <algorithm>
#include <climits>

#include "controller/json_line.h"
#include "controller/log.h"
#include "controller/notify/messages.h"

namespace controller::notify {

namespace {

// Events held in memory while the queue's file cannot be written; beyond,
// the newest are dropped.
constexpr std::size_t kMostWaiting = 10000;

// How long the sends under way and the last ones may take once the
// controller stops.
constexpr auto kStopGrace = std::chrono::seconds(10);

std::vector<std::string> keys_of(const std::vector<Target>& targets) {
  std::vector<std::string> keys;
  for (const auto& target : targets) keys.push_back(target_key(target));
  return keys;
}

void warn_dropped(const Queue::Dropped& dropped) {
  if (dropped.count == 0) return;
  log::warning("notify: the queue is full: dropped the oldest " + std::to_string(dropped.count) +
               " events, seq " + std::to_string(dropped.first_seq) + " to " +
               std::to_string(dropped.last_seq) + ", from " + dropped.first_time + " to " +
               dropped.last_time + ", before every target had them");
}

}  // namespace

NotifySetup notify_setup(std::vector<Target> targets, const std::string& history,
                         std::size_t units) {
  constexpr long long kWeekOfMinutes = 7 * 24 * 60;
  NotifySetup setup;
  setup.targets = std::move(targets);
  setup.queue = history.empty() ? "notify-queue.db" : history + ".notify-queue";
  setup.queue_max = kWeekOfMinutes * static_cast<long long>(std::max<std::size_t>(units, 1));
  setup.controller = controller_name();
  return setup;
}

NotifySink::NotifySink(NotifySetup setup)
    : setup_(std::move(setup)), queue_(setup_.queue, setup_.queue_max, keys_of(setup_.targets)) {
  initialise_curl();
  for (const auto& target : setup_.targets) {
    // On the heap, so its address stays when workers_ grows: the Delivery keeps references to the
    // worker's target and transport, and the thread a pointer to the worker. Hence also the order:
    // target, transport, delivery.
    auto worker = std::make_unique<Worker>();
    worker->target = target;
    worker->transport = transport_for(worker->target, setup_.controller, give_up_);
    worker->delivery = std::make_unique<Delivery>(worker->target, queue_, *worker->transport);
    workers_.push_back(std::move(worker));
  }
}

NotifySink::~NotifySink() { Stop(); }

void NotifySink::Start() {
  if (queue_.Count() != 0)
    log::info("notify: " + std::to_string(queue_.Count()) + " events wait in the queue");
  store_thread_ = std::thread([this] { Store(); });
  for (auto& worker : workers_)
    worker->thread = std::thread([this, w = worker.get()] { Deliver(*w); });
}

void NotifySink::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A second call does nothing, so the destructor may follow a Stop.
    if (stop_) return;
    stop_ = true;
  }
  give_up_.Set(Delivery::Clock::now() + kStopGrace);
  changed_.notify_all();
  // The store thread ends before the last try, so what it wrote at the end is tried too; the
  // workers end before it because a Delivery has no lock of its own.
  if (store_thread_.joinable()) store_thread_.join();
  for (auto& worker : workers_)
    if (worker->thread.joinable()) worker->thread.join();
  // Nothing more is under way: a last try for what waits.
  for (auto& worker : workers_) worker->delivery->Flush(Delivery::Clock::now());
}

bool NotifySink::AnyWants(EventKind kind, unsigned device_id, int level) const {
  return std::any_of(setup_.targets.begin(), setup_.targets.end(), [&](const Target& t) {
    return t.Wants(kind) && t.WantsUnit(device_id) &&
           (kind != EventKind::Alarm || level >= t.min_level);
  });
}

void NotifySink::Take(Incoming incoming) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMostWaiting) {
      log::warning("notify: the queue's file is not taking events: dropped " +
                   event_summary(incoming.record));
      return;
    }
    waiting_.push_back(std::move(incoming));
  }
  // notify_one could wake a worker, which would go back to sleep while the store thread slept on:
  // they share changed_.
  changed_.notify_all();
}

void NotifySink::RestoreRaised(unsigned device_id, std::string_view id, const LocalTime& since) {
  const std::lock_guard<std::mutex> lock(mutex_);
  raised_[{device_id, std::string(id)}] = since;
}

// The block is copied into the unit's own buffer, whose room stays: no
// allocation after a unit's first cycle.
void NotifySink::OnCycleCompleted(const CycleCompleted& event) {
  // INT_MAX passes each min_level, since the level of the alarm this block may go with is not
  // known yet.
  if (event.block.empty() || !AnyWants(EventKind::Alarm, event.device_id, INT_MAX)) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  blocks_[event.device_id].assign(event.block);
}

void NotifySink::OnAlarmChanged(const AlarmChanged& event) {
  // A raised alarm's time is kept for its clearing, wanted or not.
  LocalTime since;
  std::string block;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::pair<unsigned, std::string> key{event.device_id, std::string(event.id)};
    if (event.raised) {
      raised_[key] = event.time;
    } else if (const auto found = raised_.find(key); found != raised_.end()) {
      since = found->second;
      raised_.erase(found);
    }
    if (!AnyWants(EventKind::Alarm, event.device_id, event.level)) return;
    if (const auto found = blocks_.find(event.device_id); found != blocks_.end())
      block = found->second;
  }
  Take({EventKind::Alarm, event.device_id, event.level, alarm_record(event, since),
        std::move(block)});
}

void NotifySink::OnCommunicationChanged(const CommunicationChanged& event) {
  if (!AnyWants(EventKind::Communication, event.device_id, 0)) return;
  Take({EventKind::Communication, event.device_id, 0, communication_record(event), ""});
}

void NotifySink::OnCommandCompleted(const CommandCompleted& event) {
  if (!AnyWants(EventKind::Command, event.device_id, 0)) return;
  Take({EventKind::Command, event.device_id, 0, command_record(event), ""});
}

// Under the lock on entry and on return; without it while writing.
void NotifySink::StoreWaiting(std::unique_lock<std::mutex>& lock) {
  while (!waiting_.empty()) {
    Incoming incoming = std::move(waiting_.front());
    lock.unlock();
    if (!incoming.block.empty()) add_values(incoming.record, incoming.block);
    QueuedEvent event{0, incoming.device_id, incoming.kind, incoming.level,
                      json_line(incoming.record)};
    try {
      warn_dropped(queue_.Add(std::move(event)));
    } catch (const std::exception& error) {
      log::error(std::string("notify: cannot write the queue: ") + error.what() +
                 "; trying again in 1 s");
      lock.lock();
      changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
      if (stop_) return;
      continue;
    }
    lock.lock();
    waiting_.pop_front();
    for (auto& worker : workers_) worker->woken = true;
    changed_.notify_all();
  }
}

void NotifySink::Store() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Comes before the test of stop_, so what was taken before the stop still gets its turn.
    StoreWaiting(lock);
    if (stop_) return;
    changed_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
  }
}

void NotifySink::Deliver(Worker& worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    worker.woken = false;
    lock.unlock();
    std::optional<Delivery::Clock::time_point> next;
    try {
      next = worker.delivery->Step(Delivery::Clock::now());
    } catch (const std::exception& error) {
      log::error("notify: " + worker.delivery->label() +
                 ": cannot read the queue: " + error.what());
      next = Delivery::Clock::now() + std::chrono::seconds(5);
    }
    lock.lock();
    const auto due = [&] { return stop_ || worker.woken; };
    if (next)
      changed_.wait_until(lock, *next, due);
    else
      changed_.wait(lock, due);
  }
}

}  // namespace controller::notify
