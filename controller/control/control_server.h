#pragma once
// The control socket: a Unix-domain stream socket, mode 0660, that only the
// controller's own user and group may use (the peer's credentials are
// checked on every connection). Each client has a thread of its own, so a
// slow client, a command waiting for its unit or a malformed request
// disturbs neither the other clients nor polling. A client that sends
// nothing for a while is closed, and when every place is taken the client
// that waited longest without a request gives its place to a new one.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace controller {

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The controller's own user, or a member of its group.
bool peer_allowed(const PeerCredentials& peer, uid_t own_uid, gid_t own_gid);

class ControlServer {
 public:
  // Answers one request line with one reply line (both without their line
  // feed); runs on the client's thread and may wait for the unit.
  using Handler = std::function<std::string(std::string_view line)>;

  // How long a client may go without sending a request.
  static constexpr std::chrono::milliseconds kIdleLimit{60000};

  // Listens at path; throws StartupError naming it when it cannot.
  ControlServer(const std::string& path, Handler handler,
                std::chrono::milliseconds idle_limit = kIdleLimit);
  // Stops listening, ends every client and removes the socket.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool stopping() const { return stopping_; }

 private:
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    // Since when, in ms of the steady clock, it has been waiting for a
    // request; kBusy while one is being answered.
    std::atomic<long long> waiting_since{0};
    bool evicted = false;  // under clients_mutex_
  };
  static constexpr long long kBusy = -1;

  void AcceptLoop();
  void Admit(int fd);
  // Closes the connection of the client that has waited longest for a
  // request; false when every client is being answered.
  bool EvictLongestWaiting();
  void Serve(Client& client);
  // Joins the threads of the clients that have finished and closes their
  // connections.
  void ReapFinished();

  std::string path_;
  Handler handler_;
  const std::chrono::milliseconds idle_limit_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int finished_fd_ = -1;  // an eventfd: a client's thread has finished
  ino_t inode_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex clients_mutex_;
  std::list<Client> clients_;
  std::thread acceptor_;
};

}  // namespace controller
