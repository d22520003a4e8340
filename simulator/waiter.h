#pragma once
// Waits for any of a set of descriptors to become readable. The set stays
// registered with the kernel between waits (epoll), which is what keeps a
// unit that answers thousands of requests a second cheap.

#include <sys/epoll.h>

#include "simulator/pty.h"

namespace sim {

class Waiter {
 public:
  Waiter();
  // `fd` readable, also hung up or failed, is reported until removed.
  void add(int fd);
  void remove(int fd);
  // Waits at most `timeout_ms` and returns how many descriptors are ready,
  // each then in ready(i); 0 also for a signal or a timeout.
  int wait(int timeout_ms);
  int ready(int i) const { return events_[i].data.fd; }

 private:
  static constexpr int kMaxEvents = 32;
  FileDescriptor epoll_;
  epoll_event events_[kMaxEvents];
};

}  // namespace sim
