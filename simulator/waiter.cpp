/*
 * Wraps one epoll instance: descriptors are added for input, and each wait refills events_, which
 * ready(i) then reads.
 */
#include "simulator/waiter.h"

#include <cerrno>
#include <system_error>

namespace sim {

Waiter::Waiter() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_.get() < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

void Waiter::add(int fd) {
  epoll_event event{};
  // Level-triggered, as EPOLLET is not set: a descriptor left unread is reported again by the next
  // wait.
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void Waiter::remove(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

int Waiter::wait(int timeout_ms) {
  const int ready = ::epoll_wait(epoll_.get(), events_, kMaxEvents, timeout_ms);
  return ready > 0 ? ready : 0;
}

}  // namespace sim
