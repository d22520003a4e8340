#include "simulator/server.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "simulator/line_timing.h"
#include "simulator/pty.h"
#include "simulator/request.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTickMs = 100;
constexpr int kMaxClients = 16;

void say(const std::string& line) { std::cerr << "kivrel-sim: " << line << std::endl; }

struct FreeContext {
  void operator()(modbus_t* ctx) const {
    modbus_set_socket(ctx, -1);  // the descriptors are closed by their owners
    modbus_free(ctx);
  }
};
using Context = std::unique_ptr<modbus_t, FreeContext>;

Context checked(modbus_t* ctx, const char* what) {
  if (ctx == nullptr) throw std::system_error(errno, std::generic_category(), what);
  return Context(ctx);
}

struct Reply {
  std::uint8_t bytes[MODBUS_MAX_ADU_LENGTH];
  int size = 0;
};

// libmodbus writes its replies straight to the line; the unit sends them
// through this socket pair first, so that it can hold or damage them.
class ReplyCapture {
 public:
  ReplyCapture() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::system_error(errno, std::generic_category(), "socketpair");
    write_end_ = FileDescriptor(ends[0]);
    read_end_ = FileDescriptor(ends[1]);
    ::fcntl(read_end_.get(), F_SETFL, O_NONBLOCK);
  }

  // The reply libmodbus gives to the request, refused when `refusal` is not 0.
  void render(modbus_t* ctx, int line_fd, const std::uint8_t* request, int length,
              int refusal, UnitStore& store, Reply& reply) {
    modbus_set_socket(ctx, write_end_.get());
    if (refusal != 0)
      modbus_reply_exception(ctx, request, static_cast<unsigned>(refusal));
    else
      modbus_reply(ctx, request, length, store.mapping());
    modbus_set_socket(ctx, line_fd);
    const ssize_t got = ::read(read_end_.get(), reply.bytes, sizeof reply.bytes);
    reply.size = got > 0 ? static_cast<int>(got) : 0;  // nothing for a broadcast
  }

 private:
  FileDescriptor write_end_;
  FileDescriptor read_end_;
};

int refusal_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::Answer: return 0;
    case Verdict::IllegalFunction: return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    case Verdict::IllegalAddress: return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    case Verdict::IllegalValue: return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  }
  return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

void write_all(int fd, const std::uint8_t* bytes, int size) {
  while (size > 0) {
    const ssize_t sent = ::write(fd, bytes, static_cast<std::size_t>(size));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the peer is gone; the next receive notices
    bytes += sent;
    size -= static_cast<int>(sent);
  }
}

class Responder {
 public:
  Responder(const Options& options, SimulatedUnit& unit, const Controls& controls)
      : options_(options), unit_(unit), controls_(controls) {}

  // Receives one request on the line and answers it; -1 when the line failed.
  int answer_one(modbus_t* ctx, int line_fd) {
    std::uint8_t request[MODBUS_MAX_ADU_LENGTH];
    modbus_set_socket(ctx, line_fd);
    const int length = modbus_receive(ctx, request);
    if (length <= 0) return length;
    const auto arrived = Clock::now();
    unit_.tick(controls_);
    const Fault fault = unit_.faults.next(unit_.seconds());
    if (fault == Fault::Silent || fault == Fault::Drop) return length;
    const Request decoded = decode_request(request, modbus_get_header_length(ctx));
    const int refusal = fault == Fault::Exception ? MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY
                                                  : refusal_of(judge(decoded));
    capture_.render(ctx, line_fd, request, length, refusal, unit_.store, reply_);
    if (fault == Fault::Corrupt && reply_.size > 0) reply_.bytes[reply_.size - 1] ^= 0xFF;
    hold_reply(arrived, length);
    write_all(line_fd, reply_.bytes, reply_.size);
    line_free_at_ = Clock::now() + (options_.line_speed ? silence() : Clock::duration::zero());
    unit_.tick(controls_);
    return length;
  }

 private:
  LineFormat pacing_line() const {
    LineFormat line = options_.line;
    line.baud = options_.line_speed.value_or(line.baud);
    return line;
  }
  Clock::duration silence() const { return frame_time(pacing_line(), 0); }

  void hold_reply(Clock::time_point arrived, int request_bytes) {
    auto due = arrived;
    if (options_.line_speed)
      due = std::max(arrived, line_free_at_) +
            exchange_time(pacing_line(), request_bytes, reply_.size) - silence();
    due += std::chrono::milliseconds(options_.faults.delay_ms);
    std::this_thread::sleep_until(due);
  }

  const Options& options_;
  SimulatedUnit& unit_;
  const Controls& controls_;
  ReplyCapture capture_;
  Reply reply_;
  Clock::time_point line_free_at_{};
};

bool readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) > 0 && (entry.revents & POLLIN);
}

int serve_serial(const Options& options, SimulatedUnit& unit, const Controls& controls,
                 modbus_t* ctx, int line_fd) {
  Responder responder(options, unit, controls);
  while (!controls.stop) {
    const bool request_waiting = readable(line_fd, kTickMs);
    unit.tick(controls);
    if (request_waiting && responder.answer_one(ctx, line_fd) < 0 && errno == EIO) {
      say(std::string("the line failed: ") + modbus_strerror(errno));
      return 1;
    }
  }
  return 0;
}

Context serial_context(const Options& options, const std::string& device) {
  Context ctx = checked(modbus_new_rtu(device.c_str(), static_cast<int>(options.line.baud),
                                       options.line.parity, options.line.data_bits,
                                       options.line.stop_bits),
                        "modbus_new_rtu");
  modbus_set_slave(ctx.get(), options.slave);
  return ctx;
}

int serve_pty(const Options& options, SimulatedUnit& unit, const Controls& controls) {
  const PtyPair pair = open_pty_pair();
  const Context ctx = serial_context(options, pair.slave_path);
  std::cout << pair.slave_path << std::endl;
  return serve_serial(options, unit, controls, ctx.get(), pair.master.get());
}

int serve_rtu(const Options& options, SimulatedUnit& unit, const Controls& controls) {
  const Context ctx = serial_context(options, options.rtu_device);
  if (modbus_connect(ctx.get()) != 0) {
    say("cannot open " + options.rtu_device + ": " + modbus_strerror(errno));
    return 1;
  }
  std::cout << options.rtu_device << std::endl;
  const int status = serve_serial(options, unit, controls, ctx.get(), modbus_get_socket(ctx.get()));
  modbus_close(ctx.get());
  return status;
}

int bound_port(int socket_fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void accept_client(int listener, std::vector<FileDescriptor>& clients) {
  FileDescriptor client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (client.get() < 0) return;
  if (clients.size() >= kMaxClients) return;  // closed again: the unit is busy
  clients.push_back(std::move(client));
}

int serve_tcp(const Options& options, SimulatedUnit& unit, const Controls& controls) {
  const Context ctx =
      checked(modbus_new_tcp_pi(options.tcp_host.c_str(), options.tcp_port.c_str()),
              "modbus_new_tcp_pi");
  const FileDescriptor listener(modbus_tcp_pi_listen(ctx.get(), kMaxClients));
  if (listener.get() < 0) {
    say("cannot listen on " + options.tcp_host + ":" + options.tcp_port + ": " +
        modbus_strerror(errno));
    return 1;
  }
  std::cout << options.tcp_host << ":" << bound_port(listener.get()) << std::endl;
  Responder responder(options, unit, controls);
  std::vector<FileDescriptor> clients;
  while (!controls.stop) {
    std::vector<pollfd> waiting{{listener.get(), POLLIN, 0}};
    for (const auto& client : clients) waiting.push_back({client.get(), POLLIN, 0});
    ::poll(waiting.data(), waiting.size(), kTickMs);
    unit.tick(controls);
    if (waiting[0].revents & POLLIN) accept_client(listener.get(), clients);
    for (std::size_t i = waiting.size() - 1; i > 0; --i)
      if ((waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
          responder.answer_one(ctx.get(), waiting[i].fd) < 0)
        clients.erase(clients.begin() + static_cast<long>(i - 1));
  }
  return 0;
}

}  // namespace

SimulatedUnit::SimulatedUnit(const Options& options, Scenario scenario)
    : faults(options.faults), model_(store), scenario_(std::move(scenario)),
      start_(Clock::now()) {
  for (const auto& [point, value] : options.pins) store.pin(point.space, point.address, value);
  model_.advance(0);
}

double SimulatedUnit::seconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void SimulatedUnit::tick(const Controls& controls) {
  const double now = seconds();
  if (controls.silence_toggles != toggles_seen_) {
    toggles_seen_ = controls.silence_toggles;
    faults.toggle_silence(now);
    say(faults.is_silent(now) ? "silent until the next SIGUSR1" : "answering again");
  }
  for (const auto& note : scenario_.apply_due(now, store, faults))
    say(std::to_string(static_cast<long>(now)) + " s: " + (note.empty() ? "scenario event" : note));
  model_.advance(now);
}

int serve(const Options& options, SimulatedUnit& unit, const Controls& controls) {
  switch (options.listen) {
    case Listen::Tcp: return serve_tcp(options, unit, controls);
    case Listen::Rtu: return serve_rtu(options, unit, controls);
    case Listen::Pty: return serve_pty(options, unit, controls);
  }
  return 2;
}

}  // namespace sim
