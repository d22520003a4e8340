#include "controller/outputs/writer.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "controller/log.h"
#include "controller/outputs/history_sink.h"

namespace controller {

namespace {

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value));
}

std::string stalled_reason(double stall_seconds) {
  std::ostringstream text;
  text << "a write has taken longer than " << stall_seconds << " s";
  return text.str();
}

std::string dropped_text(const DroppedRows& dropped) {
  return std::to_string(dropped.blocks) + " blocks, " + std::to_string(dropped.analog) +
         " analog values and " + std::to_string(dropped.other) +
         " alarm changes, communication events and commands";
}

// Whether the event is part of a unit's cycle, given up with it when the
// writer's queue is full.
template <class Event>
bool part_of_cycle(const Event&) {
  return false;
}
bool part_of_cycle(const CycleCompleted&) { return true; }
bool part_of_cycle(const CycleFailed&) { return true; }
bool part_of_cycle(const AnalogReported& event) { return !event.report; }

template <class Event>
bool ends_cycle(const Event&) {
  return false;
}
bool ends_cycle(const CycleCompleted&) { return true; }
bool ends_cycle(const CycleFailed&) { return true; }

// Whether the end of its cycle or command is still to follow the event: the
// values and alarm changes a device reports on the way.
template <class Event>
bool on_the_way(const Event&) {
  return false;
}
bool on_the_way(const AnalogReported&) { return true; }
bool on_the_way(const AlarmChanged&) { return true; }

}  // namespace

Writer::Writer(const std::vector<unsigned>& device_ids, WriterSettings settings,
               HistorySink* history, Sink& delivered, std::vector<QueuedFile*> files,
               std::function<void(const std::string&)> history_state)
    : settings_(settings),
      history_(history),
      delivered_(delivered),
      files_(std::move(files)),
      history_state_(std::move(history_state)),
      device_ids_(device_ids) {
  std::sort(device_ids_.begin(), device_ids_.end());
  device_ids_.erase(std::unique(device_ids_.begin(), device_ids_.end()), device_ids_.end());
  ended_cycle_.assign(device_ids_.size(), 0);
  cycle_begun_.assign(device_ids_.size(), 0);
  giving_up_.assign(device_ids_.size(), 0);
  SetQueueLimit();
}

// Without a Stop, as when the run is left by an error, nothing more is
// passed on: the outputs may be gone.
Writer::~Writer() {
  failed_ = true;
  Stop();
}

// A thread for the history and one for the files only where there are
// any: a batch wakes no thread that has nothing to do.
void Writer::Start() {
  delivery_ = std::thread([this] { Deliver(); });
  if (history_ != nullptr) disk_ = std::thread([this] { WriteToDisk(); });
  if (!files_.empty()) files_thread_ = std::thread([this] { WriteFiles(); });
}

bool Writer::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  arrived_.notify_all();
  room_.notify_all();
  if (delivery_.joinable()) delivery_.join();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    delivered_all_ = true;
  }
  disk_work_.notify_all();
  files_work_.notify_all();
  if (disk_.joinable()) disk_.join();
  if (files_thread_.joinable()) files_thread_.join();
  return !failed_;
}

bool Writer::WantsSnapshot(const CycleCompleted& cycle) const {
  CycleCompleted passed_on = cycle;
  passed_on.document = nullptr;
  return delivered_.WantsSnapshot(passed_on);
}

template <class Event>
void Writer::Add(const Event& event) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (settings_.wait_for_room && Full()) {
    arrived_.notify_one();
    room_.wait(lock, [this] { return !Full() || failed_ || stopping_; });
  }
  if (failed_) throw OutputsStopped();
  const std::size_t unit = UnitAt(event.device_id);
  if (ends_cycle(event) && unit < device_ids_.size()) {
    char& ended = ended_cycle_[unit];
    units_ended_ += ended == 0 ? 1 : 0;
    ended = 1;
  }
  const bool queued = Queues(part_of_cycle(event), ends_cycle(event), unit);
  if (queued) incoming_.Add(event);
  const bool first = queued && !first_arrived_;
  if (first) first_arrived_ = Clock::now();
  // With an interval the delivery thread is woken at a batch's first event,
  // to wait for the rest a round at most, and when the round is complete.
  // Without one it takes what arrived whenever it wakes, so that only an
  // event with nothing of its cycle or command after it wakes it: the values
  // a cycle reports go over in one hand-over with its end, not one each.
  const bool wake = settings_.round_seconds > 0 ? first : first_arrived_ && !on_the_way(event);
  if (wake || (first_arrived_ && RoundComplete())) arrived_.notify_one();
}

// The unit's place in device_ids_; their number for a unit not among them.
std::size_t Writer::UnitAt(unsigned device_id) const {
  const auto at = std::lower_bound(device_ids_.begin(), device_ids_.end(), device_id);
  return at != device_ids_.end() && *at == device_id
             ? static_cast<std::size_t>(at - device_ids_.begin())
             : device_ids_.size();
}

// Whether an event joins the queue, counted when it does not. A cycle's
// fate is decided by its first part, as the queue stands then. Under the lock.
bool Writer::Queues(bool cycle_part, bool ends, std::size_t unit) {
  const std::size_t waiting = incoming_.size();
  bool queued = waiting < 2 * queue_limit_;
  if (cycle_part && unit < device_ids_.size()) {
    if (cycle_begun_[unit] == 0) giving_up_[unit] = waiting >= queue_limit_ ? 1 : 0;
    cycle_begun_[unit] = ends ? 0 : 1;
    queued = queued && giving_up_[unit] == 0;
  }
  if (!queued) ++(!cycle_part ? not_queued_.other : ends ? not_queued_.cycles : not_queued_.values);
  return queued;
}

// A unit joins the rounds or leaves them. The event itself always joins
// the queue: the outputs are to hear of it.
void Writer::OnUnitListChanged(const UnitListChanged& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) throw OutputsStopped();
  const std::size_t unit = UnitAt(event.device_id);
  const bool listed = unit < device_ids_.size();
  if (event.added && !listed) {
    const auto at = std::lower_bound(device_ids_.begin(), device_ids_.end(), event.device_id);
    const auto index = at - device_ids_.begin();
    device_ids_.insert(at, event.device_id);
    for (auto* flags : {&ended_cycle_, &cycle_begun_, &giving_up_})
      flags->insert(flags->begin() + index, 0);
  } else if (!event.added && listed) {
    units_ended_ -= ended_cycle_[unit] != 0 ? 1 : 0;
    device_ids_.erase(device_ids_.begin() + static_cast<std::ptrdiff_t>(unit));
    for (auto* flags : {&ended_cycle_, &cycle_begun_, &giving_up_})
      flags->erase(flags->begin() + static_cast<std::ptrdiff_t>(unit));
  }
  SetQueueLimit();
  incoming_.Add(event);
  if (!first_arrived_) first_arrived_ = Clock::now();
  arrived_.notify_one();
  room_.notify_all();
}

void Writer::PassOnHandedOver() {
  std::unique_lock<std::mutex> lock(mutex_);
  const long long due = batches_taken_ + (incoming_.empty() ? 0 : 1);
  hurried_ = !incoming_.empty();
  arrived_.notify_one();
  passed_on_.wait(lock, [&] { return batches_passed_ >= due; });
}

// The events waiting from which cycles are given up, for the units listed.
void Writer::SetQueueLimit() {
  queue_limit_ = std::max<std::size_t>(1, settings_.queued_per_unit) *
                 std::max<std::size_t>(1, device_ids_.size());
}

// The overrides in the header call Add from other source files, so each event type needs its
// instance made here.
template void Writer::Add(const CycleCompleted&);
template void Writer::Add(const CycleFailed&);
template void Writer::Add(const AlarmChanged&);
template void Writer::Add(const AnalogReported&);
template void Writer::Add(const CommunicationChanged&);
template void Writer::Add(const CommandCompleted&);

bool Writer::RoundComplete() const { return units_ended_ == device_ids_.size(); }

bool Writer::Full() const { return incoming_.size() >= queue_limit_; }

// The delivery thread: a batch at a time, until the last one after the stop.
void Writer::Deliver() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!stopping_ && !(first_arrived_ && (RoundComplete() || Full() || hurried_))) {
      if (!first_arrived_) {
        arrived_.wait(lock);
      } else if (arrived_.wait_until(lock, *first_arrived_ + seconds(settings_.round_seconds)) ==
                 std::cv_status::timeout) {
        break;
      }
    }
    if (incoming_.empty()) {
      if (stopping_) return;
      continue;
    }
    batch_.swap(incoming_);
    ++batches_taken_;
    hurried_ = false;
    std::fill(ended_cycle_.begin(), ended_cycle_.end(), 0);
    units_ended_ = 0;
    first_arrived_.reset();
    const NotQueued not_queued = std::exchange(not_queued_, {});
    lock.unlock();
    room_.notify_all();
    if (not_queued.any()) SayWhatWasNotQueued(not_queued, queue_limit_);
    PassOn(Store());
    const bool files_waiting = AnyFileWaiting();
    lock.lock();
    ++batches_passed_;
    passed_on_.notify_all();
    if (!files_waiting) continue;
    files_asked_ = true;
    files_work_.notify_one();
  }
}

// Has the history store the batch; true once it holds it, false when it
// cannot be written now.
bool Writer::Store() {
  if (history_ == nullptr) return true;
  for (std::size_t at = 0; at < batch_.size(); ++at) batch_[at].DeliverTo(*history_);
  std::unique_lock<std::mutex> lock(mutex_);
  const long long asked = ++store_asked_;
  disk_work_.notify_one();
  // While the history is known not to be writable, the batch does not wait at all; its rows are
  // already with the history, and the disk thread goes on trying.
  if (!writing_) return false;
  const Clock::time_point limit = Clock::now() + seconds(settings_.stall_seconds);
  // A failure ends the wait early too, since StoreOnDisk then clears writing_.
  while (store_done_ < asked && writing_)
    if (stored_.wait_until(lock, limit) == std::cv_status::timeout) break;
  if (store_done_ >= asked) return true;
  if (writing_) {
    writing_ = false;
    not_written_ = stalled_reason(settings_.stall_seconds);
    lock.unlock();
    log::warning("history: " + not_written_ + "; polling goes on, and what it stores waits");
    history_state_(stalled_reason(settings_.stall_seconds));
  }
  return false;
}

void Writer::PassOn(bool stored) {
  for (std::size_t at = 0; at < batch_.size() && !failed_; ++at) {
    EventCopy& copy = batch_[at];
    if (copy.kind() == EventCopy::Kind::CycleCompleted)
      copy.cycle_completed().not_stored = history_ != nullptr && !stored;
    try {
      copy.DeliverTo(delivered_);
    } catch (const OutputError& error) {
      Failed(error);
      break;
    }
  }
  batch_.Clear();
}

void Writer::SayWhatWasNotQueued(const NotQueued& not_queued, std::size_t limit) {
  log::warning("outputs: held up with " + std::to_string(limit) +
               " events waiting; given up: " + std::to_string(not_queued.cycles) + " cycles with " +
               std::to_string(not_queued.values) + " checked values, and " +
               std::to_string(not_queued.other) +
               " alarm changes, communication events, commands and reports");
}

bool Writer::AnyFileWaiting() const {
  return std::any_of(files_.begin(), files_.end(),
                     [](QueuedFile* file) { return file->Waiting(); });
}

void Writer::Failed(const OutputError& error) {
  // Only the first failure is logged; from then on Add throws OutputsStopped.
  if (failed_.exchange(true)) return;
  log::error(std::string(error.what()) + "; stopping");
}

// The files thread: each file the outputs queued, once for all that came
// since; the last time after the last batch. Files written slowly (a
// snapshot per unit, each on the disk before it replaces the old one) hold
// up neither the history nor the batches after.
void Writer::WriteFiles() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (files_asked_) {
      files_asked_ = false;
      lock.unlock();
      for (QueuedFile* file : files_) {
        try {
          file->WriteQueued();
        } catch (const OutputError& error) {
          Failed(error);
        }
      }
      lock.lock();
      continue;
    }
    if (delivered_all_) return;
    files_work_.wait(lock);
  }
}

// The disk thread: the history's rows when a batch asks for them, or, while
// it cannot be written, when it is time to try again.
void Writer::WriteToDisk() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool store_waiting = store_asked_ > store_done_;
    const bool try_now = writing_ || delivered_all_ || !next_try_ || Clock::now() >= *next_try_;
    if (store_waiting && try_now && !(delivered_all_ && tried_last_)) {
      tried_last_ = delivered_all_;
      StoreOnDisk(lock);
      // After the batch is told stored: the delivery does not wait for it.
      lock.unlock();
      history_->Checkpoint();
      lock.lock();
      continue;
    }
    if (delivered_all_) break;
    if (store_waiting && next_try_)
      disk_work_.wait_until(lock, *next_try_);
    else
      disk_work_.wait(lock);
  }
  lock.unlock();
  SayWhatWasLost();
}

// Under the lock, which it gives up while the history stores.
void Writer::StoreOnDisk(std::unique_lock<std::mutex>& lock) {
  const long long asking = store_asked_;
  lock.unlock();
  std::string why;
  const bool stored = history_->StoreGathered(why);
  lock.lock();
  const bool was_writing = writing_;
  const std::string was_why = not_written_;
  if (stored) {
    store_done_ = asking;
    writing_ = true;
    not_written_.clear();
    next_try_.reset();
  } else {
    writing_ = false;
    not_written_ = why;
    next_try_ = Clock::now() + seconds(settings_.retry_seconds);
  }
  stored_.notify_all();
  if (stored == was_writing && not_written_ == was_why) return;
  lock.unlock();
  if (stored) {
    log::info("history: written again");
    const DroppedRows dropped = history_->TakeDropped();
    if (dropped.any())
      log::warning(
          "history: while it could not be written, the oldest waiting rows were given up: " +
          dropped_text(dropped));
  } else {
    log::warning("history: cannot store: " + why + "; polling goes on, and what it stores waits");
  }
  history_state_(stored ? std::string() : why);
  lock.lock();
}

// At the end: what the history could not store.
void Writer::SayWhatWasLost() {
  if (history_ == nullptr) return;
  DroppedRows lost = history_->TakeDropped();
  // Rows given up earlier and rows still waiting are both lost now, since the disk thread will not
  // try again.
  const DroppedRows waiting = history_->Waiting();
  lost.blocks += waiting.blocks;
  lost.analog += waiting.analog;
  lost.other += waiting.other;
  if (lost.any()) log::warning("history: not stored: " + dropped_text(lost));
}

}  // namespace controller
