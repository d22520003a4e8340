#pragma once
// The messages that must reach the broker, kept in a SQLite file until the
// broker acknowledged them: each with a sequence number that only grows, over
// restarts too, so a consumer can drop a repeated message by its number.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "controller/sqlite/database.h"

namespace controller::mqtt {

struct OutboxMessage {
  long long seq = 0;
  std::string topic;
  std::string payload;
};

class Outbox {
 public:
  // Creates the file and its table when needed; throws StartupError.
  Outbox(const std::string& path, long long max_messages);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  struct Added {
    long long seq = 0;
    long long dropped = 0;  // the oldest messages dropped to make room
    std::string payload;    // as stored
  };
  // Stores a message whose payload is made from its sequence number. A full
  // outbox first drops its oldest tenth. Throws std::runtime_error when the
  // file cannot be written.
  Added Add(const std::string& topic, const std::function<std::string(long long)>& payload_of);

  // Up to `limit` messages after `seq`, oldest first.
  std::vector<OutboxMessage> After(long long seq, std::size_t limit);
  void Remove(long long seq);
  long long Count();

 private:
  long long DropOldest(long long count);

  std::mutex mutex_;
  sqlite::Database db_;
  long long max_messages_;
  long long count_ = 0;
  long long last_seq_ = 0;
};

}  // namespace controller::mqtt
