#include "controller/poller/command_queue.h"

#include <algorithm>

namespace controller {

CommandResult not_sent(const std::string& reason) {
  CommandResult result;
  result.not_sent = reason;
  result.outcome = reason;
  return result;
}

namespace {

std::future<CommandResult> answered(const std::string& reason) {
  std::promise<CommandResult> promise;
  // The value lives on in the state shared with the future, so it is ready after this promise is
  // gone.
  promise.set_value(not_sent(reason));
  return promise.get_future();
}

}  // namespace

CommandQueue::CommandQueue(std::vector<unsigned> device_ids) : device_ids_(std::move(device_ids)) {}

bool CommandQueue::Serves(unsigned device_id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::find(device_ids_.begin(), device_ids_.end(), device_id) != device_ids_.end();
}

void CommandQueue::Serve(std::vector<unsigned> device_ids) {
  const std::lock_guard<std::mutex> lock(mutex_);
  device_ids_ = std::move(device_ids);
  if (!device_ids_.empty()) closed_.reset();
  const auto served = [this](const Entry& entry) {
    return std::find(device_ids_.begin(), device_ids_.end(), entry.command.device_id) !=
           device_ids_.end();
  };
  const auto left = std::stable_partition(waiting_.begin(), waiting_.end(), served);
  for (auto entry = left; entry != waiting_.end(); ++entry)
    entry->promise.set_value(not_sent("not sent: the unit was removed"));
  waiting_.erase(left, waiting_.end());
}

std::future<CommandResult> CommandQueue::Submit(Command command) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return answered(*closed_);
  waiting_.push_back(Entry{std::move(command), {}});
  // Fetched under the lock, since Take may move the entry away once it is released.
  return waiting_.back().promise.get_future();
}

std::optional<CommandQueue::Entry> CommandQueue::Take(unsigned device_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& entry) {
    return entry.command.device_id == device_id;
  });
  if (found == waiting_.end()) return std::nullopt;
  std::optional<Entry> taken(std::move(*found));
  waiting_.erase(found);
  return taken;
}

void CommandQueue::Close(const std::string& reason) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Set under the lock that also empties the queue, so no later Submit can leave an entry
  // unanswered.
  closed_ = reason;
  for (auto& entry : waiting_) entry.promise.set_value(not_sent(reason));
  waiting_.clear();
}

void CommandRouter::Add(CommandQueue& queue) {
  const std::lock_guard<std::mutex> lock(mutex_);
  queues_.push_back(&queue);
}

void CommandRouter::Remove(const CommandQueue& queue) {
  const std::lock_guard<std::mutex> lock(mutex_);
  queues_.erase(std::remove(queues_.begin(), queues_.end(), &queue), queues_.end());
}

std::future<CommandResult> CommandRouter::Submit(Command command) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (CommandQueue* queue : queues_)
    if (queue->Serves(command.device_id)) return queue->Submit(std::move(command));
  return answered("not sent: no unit with data id " + std::to_string(command.device_id));
}

}  // namespace controller
