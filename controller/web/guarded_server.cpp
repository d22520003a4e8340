/*
 * Serves each connection through one DeadlineStream, which buffers its own reads and waits with
 * poll, so that one time limit covers a whole request. process_and_close_socket sets that
 * deadline, passes the stream to the library's process_request, and between requests lets
 * AwaitNextRequest wait under the idle_ count shared by all connections. The stream lives as long
 * as its connection, so bytes read ahead of the next request are kept for it.
 */
#include "controller/web/guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace controller::web {

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait lasts at most before it looks whether the server stops.
constexpr std::chrono::milliseconds kStopCheck{200};
// For each wait to send more of a response.
constexpr std::chrono::milliseconds kSendLimit{5000};

// On failure ip and port keep the values the caller gave them. The numeric flags avoid a name
// lookup, which could block the worker.
void peer_name(socket_t sock, bool remote, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  if ((remote ? ::getpeername(sock, any, &length) : ::getsockname(sock, any, &length)) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(any, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

}  // namespace

// A connection's bytes, read through a buffer of its own until a deadline
// that the server moves for each request.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const httplib::Server& server) : sock_(sock), server_(server) {}

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Whether bytes came before the deadline; they stay buffered.
  bool WaitForBytes() {
    if (begin_ < end_) return true;
    return Fill();
  }

  bool is_readable() const override { return begin_ < end_ || Ready(POLLIN, deadline_); }
  bool is_writable() const override { return Ready(POLLOUT, Clock::now() + kSendLimit); }

  // May give fewer bytes than asked for: it hands out what is buffered and refills only once that
  // is used up. A closed connection and a passed deadline both return -1.
  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_ && !Fill()) return -1;
    const std::size_t given = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, given);
    begin_ += given;
    return static_cast<ssize_t>(given);
  }

  // Sends everything or returns -1. The limit applies to each wait, so a client that keeps taking
  // bytes may use more than 5 seconds in total. MSG_NOSIGNAL makes a write to a closed connection
  // an error instead of a SIGPIPE.
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      if (!is_writable()) return -1;
      const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    peer_name(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    peer_name(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Whether the socket is ready for `events` before `until`, looking in
  // between whether the server stops.
  bool Ready(short events, Clock::time_point until) const {
    // With 450 ms left it polls for 200, 200 and 50 ms, so a stopping server is noticed between
    // slices. An interrupted poll starts another round with the time recomputed.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !server_.is_running()) return false;
      pollfd watched{sock_, events, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(std::min(left, kStopCheck).count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  bool Fill() {
    // Discards the buffer, so it may be called only when every byte has been read.
    begin_ = end_ = 0;
    for (;;) {
      if (!Ready(POLLIN, deadline_)) return false;
      const ssize_t n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  const socket_t sock_;
  const httplib::Server& server_;
  Clock::time_point deadline_ = Clock::now();
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

GuardedServer::GuardedServer(const ConnectionLimits& limits) : limits_(limits) {
  const std::size_t workers = limits_.workers;
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

bool GuardedServer::AwaitNextRequest(DeadlineStream& stream) {
  // fetch_add returns the count before this connection: with most_idle 4, the fifth idle one gets
  // 4 and is turned away. Each way out must undo the increment, or that idle place would be lost
  // for good.
  if (idle_.fetch_add(1) >= limits_.most_idle) {
    idle_.fetch_sub(1);
    return false;
  }
  stream.SetDeadline(Clock::now() + limits_.idle);
  const bool started = stream.WaitForBytes();
  idle_.fetch_sub(1);
  return started;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  DeadlineStream stream(sock, *this);
  bool ok = true;
  for (int served = 0; served < limits_.most_requests && is_running(); ++served) {
    if (served > 0 && !AwaitNextRequest(stream)) break;
    // Set anew here, so time spent idle is not taken from the request's own limit.
    stream.SetDeadline(Clock::now() + limits_.request);
    bool refused = false;
    bool closed = false;
    const bool last = served + 1 == limits_.most_requests;
    ok = process_request(stream, last, closed, [&](httplib::Request& request) {
      refused = request.method != "GET" && request.method != "HEAD";
    });
    // A refused request ends the connection, since any body left unread would be taken for the
    // start of the next request.
    if (!ok || closed || refused || last) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace controller::web
