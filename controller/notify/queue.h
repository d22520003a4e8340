#pragma once
// The events still to be told, kept in an SQLite file until every target
// has delivered them: each event with a sequence number that only grows,
// also across restarts, and each target with its own position, the last
// event it delivered (or had no use for). Any thread; each call is short.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "controller/notify/messages.h"
#include "controller/sqlite/database.h"

namespace controller::notify {

class Queue {
 public:
  // Creates the file and its tables when needed; the positions of targets
  // not in `target_keys` are forgotten, a new target starts after the last
  // event stored. Throws StartupError.
  Queue(const std::string& path, long long max_events, const std::vector<std::string>& target_keys);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // What a full queue dropped to make room: its oldest events.
  struct Dropped {
    long long count = 0;
    long long first_seq = 0;
    long long last_seq = 0;
    std::string first_time;
    std::string last_time;
  };
  // Stores an event (its seq is given here) and returns what was dropped. A
  // full queue first drops its oldest tenth. Throws std::runtime_error when
  // the file cannot be written.
  Dropped Add(QueuedEvent event);

  // Up to `limit` events after `seq`, oldest first.
  std::vector<QueuedEvent> After(long long seq, std::size_t limit);
  long long Position(const std::string& target_key);
  // Moves the target's position on and removes what every target is past.
  void SetPosition(const std::string& target_key, long long seq);
  long long Count();

 private:
  Dropped DropOldest(long long count);
  void RemoveDelivered();

  std::mutex mutex_;
  sqlite::Database db_;
  long long max_events_;
  long long count_ = 0;
  long long last_seq_ = 0;
};

}  // namespace controller::notify
