// Requests to the simulated unit: the real server on a loopback port, sent
// any bytes, as they come or framed as Modbus TCP, and read until it has
// answered everything and closed the connection.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/loopback.h"
#include "simulator/options.h"
#include "simulator/server.h"

namespace {

sim::Controls controls;
int port = 0;

int connect_to_unit() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = fuzz::loopback(port);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::usleep(10'000);
  }
  std::abort();  // the unit never listened
}

// Frames each piece as one Modbus TCP request: transaction id, protocol 0,
// length, unit id, then the piece as the PDU.
std::string framed(fuzz::FuzzInput& in) {
  std::string frames;
  for (std::uint16_t transaction = 1; !in.empty(); ++transaction) {
    const std::string pdu = in.take_bytes(260);
    const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    frames += {static_cast<char>(transaction >> 8),
               static_cast<char>(transaction),
               0,
               0,
               static_cast<char>(length >> 8),
               static_cast<char>(length),
               static_cast<char>(in.take<std::uint8_t>())};
    frames += pdu;
  }
  return frames;
}

void read_until_closed(int fd) {
  char buffer[1024];
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, 5000) > 0 && ::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  std::signal(SIGPIPE, SIG_IGN);  // as kivrel-sim does: a client gone is no reason to stop
  ::close(fuzz::bound_loopback_socket(false, port));  // a free port for the unit
  std::thread([] {
    sim::Options options;
    options.listen = sim::Listen::Tcp;
    options.tcp_host = "127.0.0.1";
    options.tcp_port = std::to_string(port);
    sim::Units units = sim::make_units(options, sim::Scenario());
    sim::serve(options, units, controls);
  }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string bytes = in.take_bool() ? framed(in) : in.take_rest();
  const int fd = connect_to_unit();
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  read_until_closed(fd);
  fuzz::close_with_reset(fd);
  return 0;
}
