// The control socket itself: the real server on a socket in a private
// folder, answering as the controller does, sent any bytes in one connection
// (several requests, partial and overlong lines) and read until every line
// has its reply. control_request fuzzes the answer to one line.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "controller/control/control_server.h"
#include "controller/control/control_service.h"
#include "controller/local_time.h"
#include "fuzz/support/plugin_bench.h"

namespace {

constexpr char kSocket[] = "control.sock";

int connect_to_server() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kSocket);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    std::abort();  // the server is always there
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::prepare_process();
  std::signal(SIGPIPE, SIG_IGN);  // as kivrel-host does
  static controller::CommandRouter no_lines;
  static const controller::StatusBoard board({1}, controller::LocalTime(), true);
  static controller::ControlService service(no_lines, board);
  static controller::ControlServer server(
      kSocket, [](std::string_view line) { return service.Reply(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = connect_to_server();
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // One reply line per request line; a last line without its line feed is
  // no request yet. A reply that never comes is a hang, which libFuzzer's
  // -timeout reports.
  long unanswered = std::count(data, data + size, '\n');
  std::string replies;
  char buffer[4096];
  while (unanswered > 0) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;  // libFuzzer's own timer signal
    if (got <= 0) {
      std::fprintf(stderr, "closed with %ld requests unanswered after:\n%s", unanswered,
                   replies.c_str());
      std::abort();
    }
    replies.append(buffer, static_cast<std::size_t>(got));
    unanswered -= std::count(buffer, buffer + got, '\n');
  }
  ::close(fd);
  return 0;
}
