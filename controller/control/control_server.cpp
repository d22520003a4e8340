#include "controller/control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "controller/control/control_connection.h"
#include "controller/control/control_protocol.h"
#include "controller/log.h"
#include "controller/shortest_number.h"
#include "controller/startup_error.h"

namespace controller {

namespace {

constexpr std::size_t kMostClients = 32;
constexpr int kBacklog = 16;
constexpr mode_t kSocketMode = 0660;
constexpr timeval kSendTimeout{5, 0};

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw StartupError("--control " + path + ": " + why);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) refuse(path, "needs a path");
  if (path.size() >= sizeof address.sun_path)
    refuse(path, "longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Only a refused connection shows that nothing listens: a socket that is
// busy or that this user may not reach may well be a live controller's.
bool someone_may_listen(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a probe nothing is known, so the path counts as in use and stays.
  if (probe < 0) return true;
  const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      (errno == ECONNREFUSED || errno == ENOENT);
  ::close(probe);
  return !refused;
}

// A socket left by a controller that ended without removing it is replaced;
// anything else at the path is left alone.
void clear_stale_socket(const std::string& path, const sockaddr_un& address) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link to a socket is refused below instead of being
  // removed. A path that does not exist leaves nothing to clear.
  if (::lstat(path.c_str(), &status) != 0) return;
  if (!S_ISSOCK(status.st_mode)) refuse(path, "exists and is not a socket");
  if (someone_may_listen(address)) refuse(path, "another program listens there");
  ::unlink(path.c_str());
}

PeerCredentials credentials_of(int fd) {
  PeerCredentials peer;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    // Unknown credentials get nobody's rights.
    peer.uid = static_cast<uid_t>(-1);
    peer.gid = static_cast<gid_t>(-1);
    return peer;
  }
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  std::vector<gid_t> groups(64);
  for (;;) {
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      peer.groups = std::move(groups);
      return peer;
    }
    if (errno != ERANGE) return peer;
    // The kernel has put the needed size in length: a peer with 100 groups overflows the 64
    // entries, length becomes 400 bytes, and the next try has room for 101.
    groups.resize(length / sizeof(gid_t) + 1);
  }
}

bool send_line(int fd, std::string line) {
  line.push_back('\n');
  return send_all(fd, line);
}

long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool peer_allowed(const PeerCredentials& peer, uid_t own_uid, gid_t own_gid) {
  return peer.uid == own_uid || peer.gid == own_gid ||
         std::find(peer.groups.begin(), peer.groups.end(), own_gid) != peer.groups.end();
}

ControlServer::ControlServer(const std::string& path, Handler handler,
                             std::chrono::milliseconds idle_limit)
    : path_(path), handler_(std::move(handler)), idle_limit_(idle_limit) {
  // The destructor does not run for a constructor that throws, so each failure below closes what
  // was opened so far.
  const sockaddr_un address = address_of(path);
  clear_stale_socket(path, address);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) refuse(path, std::strerror(errno));
  struct stat status {};
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), kSocketMode) != 0 || ::listen(listen_fd_, kBacklog) != 0 ||
      ::stat(path.c_str(), &status) != 0) {
    const std::string why = std::strerror(errno);
    ::close(listen_fd_);
    refuse(path, why);
  }
  inode_ = status.st_ino;
  int wake[2];
  finished_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (finished_fd_ < 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    if (finished_fd_ >= 0) ::close(finished_fd_);
    ::close(listen_fd_);
    ::unlink(path.c_str());
    refuse(path, why);
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  // Started last, because the loop uses the descriptors set above.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ControlServer::~ControlServer() {
  stopping_ = true;
  // Nobody reads this byte, so the pipe stays readable and wakes the acceptor and every client's
  // poll, not just the first to look.
  const char byte = 0;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  // Once the acceptor has ended, nothing adds or removes clients, so the joins and closes further
  // down can walk the list without the lock.
  acceptor_.join();
  {
    const std::lock_guard<std::mutex> lock(clients_mutex_);
    for (auto& client : clients_) ::shutdown(client.fd, SHUT_RDWR);
  }
  for (auto& client : clients_) client.thread.join();
  for (auto& client : clients_) ::close(client.fd);
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  ::close(finished_fd_);
  struct stat status {};
  if (::lstat(path_.c_str(), &status) == 0 && status.st_ino == inode_) ::unlink(path_.c_str());
}

// Takes new clients, and reaps each client as soon as its thread finishes.
void ControlServer::AcceptLoop() {
  pollfd watched[3] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}, {finished_fd_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      log::error("control socket: " + std::string(std::strerror(errno)) + "; no more clients");
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[2].revents != 0) {
      // One read takes the whole count and resets it: three finished threads may show up as a
      // single 3, so ReapFinished looks through all clients.
      std::uint64_t count = 0;
      if (::read(finished_fd_, &count, sizeof count) == sizeof count) ReapFinished();
    }
    if ((watched[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Admit(fd);
  }
}

void ControlServer::Admit(int fd) {
  const PeerCredentials peer = credentials_of(fd);
  if (!peer_allowed(peer, ::geteuid(), ::getegid())) {
    log::warning("control socket: refused a client of user " + std::to_string(peer.uid) +
                 ", group " + std::to_string(peer.gid));
    send_line(fd, error_reply(
                      "not allowed: only the controller's own user and group may use this socket"));
    ::close(fd);
    return;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  const std::lock_guard<std::mutex> lock(clients_mutex_);
  std::size_t open = 0;
  for (const auto& client : clients_) open += !client.done && !client.evicted;
  if (open >= kMostClients && !EvictLongestWaiting()) {
    send_line(fd, error_reply("too many clients; try again later"));
    ::close(fd);
    return;
  }
  Client& client = clients_.emplace_back();
  client.fd = fd;
  client.waiting_since = steady_ms();
  client.thread = std::thread([this, &client] { Serve(client); });
}

// Runs with clients_mutex_ held by Admit and must not lock it again. Of clients waiting since 1000
// and 4000 and one that is busy, the one of 1000 goes; kBusy, being -1, would look like the oldest
// if it were not skipped.
bool ControlServer::EvictLongestWaiting() {
  Client* longest = nullptr;
  for (auto& client : clients_) {
    const long long since = client.waiting_since;
    if (client.done || client.evicted || since == kBusy) continue;
    if (longest == nullptr || since < longest->waiting_since) longest = &client;
  }
  if (longest == nullptr) return false;
  longest->evicted = true;
  ::shutdown(longest->fd, SHUT_RDWR);
  return true;
}

void ControlServer::ReapFinished() {
  std::list<Client> finished;
  {
    const std::lock_guard<std::mutex> lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      const auto next = std::next(it);
      // splice moves the list node itself, so the Client keeps its address for its thread, and the
      // joins below can run without the lock.
      if (it->done) finished.splice(finished.end(), clients_, it);
      it = next;
    }
  }
  for (auto& client : finished) {
    client.thread.join();
    ::close(client.fd);
  }
}

void ControlServer::Serve(Client& client) {
  std::string pending;
  bool skipping = false;  // the rest of an overlong request
  char chunk[4096];
  pollfd watched[2] = {{client.fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
  while (!stopping_) {
    const long long idle_for = steady_ms() - client.waiting_since;
    const long long left = idle_limit_.count() - idle_for;
    const int ready = left <= 0 ? 0 : ::poll(watched, 2, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      send_line(client.fd, error_reply("no request for " +
                                       shortest_text(idle_limit_.count() / 1000.0) + " s; closed"));
      break;
    }
    if (watched[1].revents != 0) break;
    const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(got));
    bool open = true;
    std::size_t start = 0;
    for (std::size_t end; open && (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      client.waiting_since = kBusy;
      open = send_line(client.fd, handler_(std::string_view(pending).substr(start, end - start)));
      client.waiting_since = steady_ms();
    }
    pending.erase(0, start);
    if (!open) break;
    if (!skipping && pending.size() > kMaxRequestBytes) {
      if (!send_line(client.fd, error_reply("request longer than " +
                                            std::to_string(kMaxRequestBytes) + " bytes")))
        break;
      skipping = true;
    }
    if (skipping) pending.clear();
  }
  client.done = true;
  const std::uint64_t one = 1;
  if (::write(finished_fd_, &one, sizeof one) < 0)
    log::error("control socket: cannot tell that a client has finished");
}

}  // namespace controller
