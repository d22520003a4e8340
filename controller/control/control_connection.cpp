/*
 * Carries text over a Unix-domain stream socket from the client's end: the constructor connects,
 * SendBytes pushes bytes out through send_all, and ReadLine cuts lines out of received_, the
 * buffer that outlives each call. Failures do not throw but leave their reason in error_. Nothing
 * here clears it, so connected() stays false after the first one.
 */
#include "controller/control/control_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace controller {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // send may take only part: if it takes 4096 of 10000 bytes, the loop goes on with the other
    // 5904.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

ControlConnection::ControlConnection(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, because the path needs a terminating zero in sun_path.
  if (path.size() >= sizeof address.sun_path) {
    error_ = "longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
    return;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    error_ = std::strerror(errno);
}

ControlConnection::~ControlConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool ControlConnection::SendBytes(std::string_view bytes) {
  if (send_all(fd_, bytes)) return true;
  error_ = std::strerror(errno);
  return false;
}

std::optional<std::string> ControlConnection::ReadLine(int timeout_ms) {
  char chunk[4096];
  for (;;) {
    // Buffered text comes first: when one recv brings "a\nb\n", the second call returns "b"
    // without waiting on the socket.
    const std::size_t end = received_.find('\n');
    if (end != std::string::npos) {
      std::string line = received_.substr(0, end);
      received_.erase(0, end + 1);
      return line;
    }
    pollfd watched{fd_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      error_ = "no reply within " + std::to_string(timeout_ms / 1000) + " s";
      return std::nullopt;
    }
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_ = got == 0 ? "the controller closed the connection" : std::strerror(errno);
      return std::nullopt;
    }
    received_.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace controller
