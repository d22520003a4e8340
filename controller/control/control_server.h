#pragma once
// The control socket: a Unix-domain stream socket, mode 0660, that only the
// controller's own user and group may use (the peer's credentials are
// checked on every connection). Each client has a thread of its own, so a
// slow client, a command waiting for its unit or a malformed request
// disturbs neither the other clients nor polling.

#include <sys/types.h>

#include <atomic>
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

  // Listens at path; throws StartupError naming it when it cannot.
  ControlServer(const std::string& path, Handler handler);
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
  };

  void AcceptLoop();
  void Admit(int fd);
  void Serve(Client& client);
  // Joins the threads of the clients that have finished and closes their
  // connections.
  void ReapFinished();

  std::string path_;
  Handler handler_;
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
