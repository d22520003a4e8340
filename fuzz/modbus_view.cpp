// The Modbus view itself: the real server on a free loopback port, serving
// one unit with a completed cycle, one that has none and writes allowed,
// sent requests of any content in one connection, each framed as Modbus TCP
// or, when the first byte says so, the bytes as they come. The server must
// answer or close, never hang and never touch memory it should not.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "controller/local_time.h"
#include "controller/modbus_view/modbus_view.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/loopback.h"
#include "fuzz/support/plugin_bench.h"

namespace {

int view_port = 0;

int connect_to_view() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = fuzz::loopback(view_port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    std::abort();              // the server is always there
  const timeval limit{10, 0};  // an answer that never comes is a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Each request as Modbus TCP: a transaction id, protocol 0, the length, then
// the unit id and the PDU the input gives.
std::string framed(fuzz::FuzzInput& in) {
  std::string stream;
  for (std::uint16_t transaction = 0; !in.empty(); ++transaction) {
    const std::string unit_and_pdu = in.take_exactly(in.take<std::uint8_t>() % 32);
    const std::size_t length = unit_and_pdu.size();
    stream += {static_cast<char>(transaction >> 8), static_cast<char>(transaction), 0, 0,
               static_cast<char>(length >> 8),      static_cast<char>(length)};
    stream += unit_and_pdu;
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::prepare_process();
  std::signal(SIGPIPE, SIG_IGN);  // as kivrel-host does
  static controller::CommandRouter no_lines;
  static controller::StatusBoard board({1, 2}, controller::LocalTime(), false);
  static controller::modbus_view::UnitBlocks blocks({1, 2});
  const std::string block(sizeof(Kivrel_Data_t), '\x01');
  controller::CycleCompleted cycle;
  cycle.device_id = 1;
  cycle.cycle = 1;
  cycle.block = block;
  blocks.OnCycleCompleted(cycle);
  board.OnCycleCompleted(cycle);
  static controller::modbus_view::ModbusView view({{"127.0.0.1", 0}, true}, blocks, board, no_lines,
                                                  [] { return controller::LocalTime(); });
  view_port = std::stoi(view.where().substr(view.where().rfind(':') + 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const bool raw = !in.empty() && (in.take<std::uint8_t>() & 0x80) != 0;
  const std::string stream = raw ? in.take_rest() : framed(in);
  const int fd = connect_to_view();
  for (std::size_t sent = 0; sent < stream.size();) {
    const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The server answers what it takes and closes when the stream ends.
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;  // libFuzzer's own timer signal
    if (got < 0 && errno == EAGAIN) std::abort();
    if (got <= 0) break;
  }
  fuzz::close_with_reset(fd);
  return 0;
}
