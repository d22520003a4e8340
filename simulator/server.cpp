#include "simulator/server.h"

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "simulator/frames.h"
#include "simulator/line_timing.h"
#include "simulator/pty.h"
#include "simulator/reply.h"
#include "simulator/waiter.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTickMs = 100;
constexpr int kMaxClients = 16;
// The model's signals move over tens of seconds; between writes it need not
// be brought up to date for every request.
constexpr double kModelStep_s = 0.05;
constexpr int kGatewayTargetFailed = 0x0B;

void write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::write(fd, bytes, size);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the peer is gone; the next read notices
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// One line on standard error, written again where a signal cut the write
// short: the serial line's tick arrives as one.
void say(const std::string& line) {
  const std::string text = "kivrel-sim: " + line + "\n";
  write_all(STDERR_FILENO, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// What a unit makes of one request PDU.
struct Answer {
  int size = -1;  // of the reply PDU; -1: no reply
  bool corrupt = false;
  bool after_foreign = false;  // a frame of another unit address goes first
  int hold_ms = 0;             // beyond the line's own time
};

Answer answer(SimulatedUnit& unit, const std::uint8_t* pdu, int size, std::uint8_t* reply,
              const Controls& controls) {
  unit.tick(controls);
  ++unit.counts.requests;
  const Fault fault = unit.faults.next(unit.seconds());
  if (fault == Fault::Silent || fault == Fault::Drop) {
    ++unit.counts.lost;
    return {};
  }
  Answer answer;
  answer.hold_ms = unit.faults.settings().delay_ms;
  if (fault == Fault::Late) {
    answer.hold_ms += unit.faults.settings().late_ms;
    ++unit.counts.late;
    say("unit " + std::to_string(unit.slave()) + ": late reply to request " +
        std::to_string(unit.counts.requests));
  }
  answer.corrupt = fault == Fault::Corrupt;
  if (answer.corrupt) ++unit.counts.corrupt;
  answer.after_foreign = fault == Fault::Foreign;
  if (answer.after_foreign) ++unit.counts.foreign;
  const bool busy = fault == Fault::Exception;
  if (busy) ++unit.counts.busy;
  answer.size =
      reply_to(unit.store, pdu, size, busy ? MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY : 0, reply);
  if (!busy && is_write(pdu)) unit.tick(controls, true);
  ++unit.counts.answered;
  return answer;
}

SimulatedUnit* unit_at(Units& units, int slave) {
  for (auto& unit : units)
    if (unit->slave() == slave) return unit.get();
  return nullptr;
}

void tick_all(Units& units, const Controls& controls) {
  for (auto& unit : units) unit->tick(controls);
}

// Holds each reply until the time the request and the reply take on a real
// line (with --line-speed), plus any hold of the faults.
class Pacer {
 public:
  explicit Pacer(const Options& options) : line_speed_(options.line_speed.has_value()) {
    line_ = options.line;
    line_.baud = options.line_speed.value_or(line_.baud);
  }

  // Writes a reply to fd once it is due: held hold_ms past its arrival, and
  // at line speed the time both frames take on the line.
  void send(int fd, Clock::time_point arrived, std::size_t request_bytes, const std::uint8_t* reply,
            std::size_t reply_bytes, int hold_ms) {
    auto due = arrived;
    if (line_speed_)
      due = std::max(arrived, line_free_at_) +
            exchange_time(line_, static_cast<int>(request_bytes), static_cast<int>(reply_bytes)) -
            silence();
    due += std::chrono::milliseconds(hold_ms);
    if (due > Clock::now()) std::this_thread::sleep_until(due);
    write_all(fd, reply, reply_bytes);
    if (line_speed_) line_free_at_ = Clock::now() + silence();
  }

 private:
  Clock::duration silence() const { return frame_time(line_, 0); }

  LineFormat line_;
  bool line_speed_;
  Clock::time_point line_free_at_{};
};

void on_tick(int) {}

// SIGALRM every period_ms while the object lives, with no SA_RESTART: a
// blocking read it interrupts returns, and the loop brings the units' clocks
// up to date.
class TickSignal {
 public:
  explicit TickSignal(int period_ms) {
    struct sigaction action {};
    action.sa_handler = on_tick;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_);
    itimerval timer{};
    timer.it_interval.tv_usec = period_ms * 1000;
    timer.it_value = timer.it_interval;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~TickSignal() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  TickSignal(const TickSignal&) = delete;
  TickSignal& operator=(const TickSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

// A serial line with the units as its slaves: every frame on it is read, and
// only those addressed to one of the units (or to all) are acted on. Behind a
// listening socket (a serial device server) the line's bytes travel over the
// latest connection accepted.
class SerialLine {
 public:
  // With blocking_reads, a read of fd waits until bytes come (as on the
  // master of a pseudo-terminal); otherwise it may return at once with none.
  // With a listener, fd is -1 until a connection comes.
  SerialLine(const Options& options, Units& units, const Controls& controls, int fd,
             bool blocking_reads, int listener = -1)
      : units_(units),
        controls_(controls),
        fd_(fd),
        listener_(listener),
        blocking_reads_(blocking_reads),
        echo_(options.echo),
        pacer_(options),
        gap_ms_(
            std::max<int>(1, static_cast<int>(frame_time(options.line, 0).count() / 1000) + 1)) {
    waiter_.add(listener_ >= 0 ? listener_ : fd_);
  }

  // Between frames a blocking read waits for the next one by itself, one
  // system call fewer per request than a wait before each read; the tick
  // signal ends it every kTickMs for the units' clocks. The rest of a frame
  // begun is waited for at most the gap that ends a frame.
  int run() {
    const std::optional<TickSignal> ticks =
        blocking_reads_ ? std::optional<TickSignal>(std::in_place, kTickMs) : std::nullopt;
    while (!controls_.stop) {
      if (have_ > 0 || !blocking_reads_) {
        const int ready = waiter_.wait(have_ > 0 ? gap_ms_ : kTickMs);
        if (ready == 0) {
          tick_all(units_, controls_);
          have_ = 0;  // the rest of a frame never came: noise
          continue;
        }
        if (accept_if_ready(ready) || fd_ < 0) continue;
      }
      const ssize_t got = ::read(fd_, in_ + have_, sizeof in_ - have_);
      const Clock::time_point arrived = Clock::now();  // before the units' clocks move
      tick_all(units_, controls_);
      if (listener_ >= 0 && (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))) {
        drop_connection();
        continue;
      }
      if (got < 0 && errno == EIO) {
        say(std::string("the line failed: ") + std::strerror(errno));
        return 1;
      }
      if (got <= 0) continue;
      have_ += static_cast<std::size_t>(got);
      cut_frames(arrived);
    }
    return 0;
  }

 private:
  // A new connection takes the line over from the one before, as a device
  // server does when its master comes back from a connection lost unseen.
  bool accept_if_ready(int ready) {
    bool accepted = false;
    for (int i = 0; i < ready; ++i) {
      if (listener_ < 0 || waiter_.ready(i) != listener_) continue;
      FileDescriptor client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() < 0) continue;
      drop_connection();
      connection_ = std::move(client);
      fd_ = connection_.get();
      waiter_.add(fd_);
      accepted = true;
    }
    return accepted;
  }

  void drop_connection() {
    if (fd_ < 0) return;
    waiter_.remove(fd_);
    connection_ = FileDescriptor();
    fd_ = -1;
    have_ = 0;
  }

  void cut_frames(Clock::time_point arrived) {
    std::size_t start = 0;
    while (have_ - start >= 2) {
      const std::size_t size = rtu_request_size(in_ + start, have_ - start);
      if (size > sizeof in_ / 2 ||
          (size > 0 && size <= have_ - start && !crc_matches(in_ + start, size))) {
        start = have_;  // damaged: dropped with whatever came with it
        break;
      }
      if (size == 0 || size > have_ - start) break;
      if (echo_) write_all(fd_, in_ + start, size);
      take(in_ + start, size, arrived);
      start += size;
    }
    have_ -= start;
    std::memmove(in_, in_ + start, have_);
  }

  void take(const std::uint8_t* frame, std::size_t size, Clock::time_point arrived) {
    if (fd_ < 0) return;
    const int pdu_size = static_cast<int>(size) - 3;
    if (frame[0] == kBroadcast) {
      if (!is_write(frame + 1)) return;
      for (auto& unit : units_) {
        reply_to(unit->store, frame + 1, pdu_size, 0, out_ + 1);
        unit->tick(controls_, true);
      }
      return;
    }
    SimulatedUnit* unit = unit_at(units_, frame[0]);
    if (unit == nullptr) return;  // another unit's, or its reply
    const Answer reply = answer(*unit, frame + 1, pdu_size, out_ + 1, controls_);
    if (reply.size < 0) return;
    if (reply.after_foreign) {
      // the same reply from the next address up, as another unit would send it
      out_[0] = static_cast<std::uint8_t>(frame[0] % kHighestAddress + 1);
      const std::size_t foreign_size = append_crc(out_, 1 + static_cast<std::size_t>(reply.size));
      pacer_.send(fd_, arrived, size, out_, foreign_size, reply.hold_ms);
      arrived = Clock::now();
    }
    out_[0] = frame[0];
    const std::size_t out_size = append_crc(out_, 1 + static_cast<std::size_t>(reply.size));
    if (reply.corrupt) out_[out_size - 1] ^= 0xFF;
    pacer_.send(fd_, arrived, size, out_, out_size, reply.hold_ms);
  }

  static constexpr int kHighestAddress = 247;

  Units& units_;
  const Controls& controls_;
  int fd_;
  int listener_;
  FileDescriptor connection_;
  bool blocking_reads_;
  bool echo_;
  Waiter waiter_;
  Pacer pacer_;
  int gap_ms_;  // silence after which a frame is over
  std::uint8_t in_[2 * kMaxRtuFrame];
  std::size_t have_ = 0;
  std::uint8_t out_[kMaxRtuFrame];
};

struct FreeContext {
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};

int serve_pty(const Options& options, Units& units, const Controls& controls) {
  const PtyPair pair = open_pty_pair();
  std::cout << pair.slave_path << std::endl;
  return SerialLine(options, units, controls, pair.master.get(), true).run();
}

// libmodbus opens and sets up the serial device; the frames are the unit's.
int serve_rtu(const Options& options, Units& units, const Controls& controls) {
  std::unique_ptr<modbus_t, FreeContext> ctx(
      modbus_new_rtu(options.rtu_device.c_str(), static_cast<int>(options.line.baud),
                     options.line.parity, options.line.data_bits, options.line.stop_bits));
  if (!ctx) throw std::system_error(errno, std::generic_category(), "modbus_new_rtu");
  if (modbus_connect(ctx.get()) != 0) {
    say("cannot open " + options.rtu_device + ": " + modbus_strerror(errno));
    return 1;
  }
  std::cout << options.rtu_device << std::endl;
  const int status =
      SerialLine(options, units, controls, modbus_get_socket(ctx.get()), false).run();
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

struct TcpClient {
  explicit TcpClient(int fd) : socket(fd) {}
  FileDescriptor socket;
  std::uint8_t in[2 * kMaxTcpFrame];
  std::size_t have = 0;
};

// Modbus TCP: one unit answers whatever unit id a request names; several
// answer to their own ids, as behind a gateway.
class TcpServer {
 public:
  TcpServer(const Options& options, Units& units, const Controls& controls, int listener)
      : units_(units), controls_(controls), listener_(listener), pacer_(options) {
    waiter_.add(listener_);
  }

  void run() {
    while (!controls_.stop) {
      const int ready = waiter_.wait(kTickMs);
      tick_all(units_, controls_);
      for (int i = 0; i < ready; ++i) {
        const int fd = waiter_.ready(i);
        if (fd == listener_)
          accept_client();
        else
          serve_or_close(fd);
      }
    }
  }

 private:
  void accept_client() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto client = std::make_unique<TcpClient>(fd);
    if (clients_.size() >= kMaxClients) return;  // closed again: the unit is busy
    waiter_.add(fd);
    clients_.push_back(std::move(client));
  }

  void serve_or_close(int fd) {
    for (auto client = clients_.begin(); client != clients_.end(); ++client) {
      if ((*client)->socket.get() != fd) continue;
      if (!serve_client(**client)) {
        waiter_.remove(fd);
        clients_.erase(client);
      }
      return;
    }
  }

  // Reads what came and answers each whole request; false when the client
  // is gone or sent something that is not Modbus TCP.
  bool serve_client(TcpClient& client) {
    const ssize_t got =
        ::read(client.socket.get(), client.in + client.have, sizeof client.in - client.have);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return false;
    client.have += static_cast<std::size_t>(got);
    const auto arrived = Clock::now();
    std::size_t start = 0;
    while (true) {
      const long size = tcp_frame_size(client.in + start, client.have - start);
      if (size < 0) return false;
      if (size == 0 || static_cast<std::size_t>(size) > client.have - start) break;
      take(client.socket.get(), client.in + start, static_cast<std::size_t>(size), arrived);
      start += static_cast<std::size_t>(size);
    }
    client.have -= start;
    std::memmove(client.in, client.in + start, client.have);
    return true;
  }

  void take(int fd, const std::uint8_t* frame, std::size_t size, Clock::time_point arrived) {
    const std::uint8_t* pdu = frame + kMbapSize;
    const int pdu_size = static_cast<int>(size) - kMbapSize;
    SimulatedUnit* unit = units_.size() == 1 ? units_.front().get() : unit_at(units_, frame[6]);
    Answer reply;
    if (unit != nullptr) {
      reply = answer(*unit, pdu, pdu_size, out_ + kMbapSize, controls_);
    } else {
      out_[kMbapSize] = static_cast<std::uint8_t>(pdu[0] | 0x80);
      out_[kMbapSize + 1] = kGatewayTargetFailed;
      reply.size = 2;
    }
    if (reply.size < 0) return;
    std::memcpy(out_, frame, 4);  // transaction and protocol ids
    out_[4] = static_cast<std::uint8_t>((reply.size + 1) >> 8);
    out_[5] = static_cast<std::uint8_t>((reply.size + 1) & 0xFF);
    out_[6] = frame[6];
    const std::size_t out_size = kMbapSize + static_cast<std::size_t>(reply.size);
    pacer_.send(fd, arrived, size, out_, out_size, reply.hold_ms);
  }

  Units& units_;
  const Controls& controls_;
  int listener_;
  Waiter waiter_;
  Pacer pacer_;
  std::vector<std::unique_ptr<TcpClient>> clients_;
  std::uint8_t out_[kMaxTcpFrame];
};

// A socket listening on options' HOST:PORT, said on standard output; -1
// when it cannot be had.
FileDescriptor listen_on(const Options& options) {
  std::unique_ptr<modbus_t, FreeContext> ctx(
      modbus_new_tcp_pi(options.tcp_host.c_str(), options.tcp_port.c_str()));
  if (!ctx) throw std::system_error(errno, std::generic_category(), "modbus_new_tcp_pi");
  FileDescriptor listener(modbus_tcp_pi_listen(ctx.get(), kMaxClients));
  if (listener.get() < 0) {
    say("cannot listen on " + options.tcp_host + ":" + options.tcp_port + ": " +
        modbus_strerror(errno));
    return listener;
  }
  std::cout << options.tcp_host << ":" << bound_port(listener.get()) << std::endl;
  return listener;
}

int serve_tcp(const Options& options, Units& units, const Controls& controls) {
  const FileDescriptor listener = listen_on(options);
  if (listener.get() < 0) return 1;
  TcpServer(options, units, controls, listener.get()).run();
  return 0;
}

int serve_rtu_tcp(const Options& options, Units& units, const Controls& controls) {
  const FileDescriptor listener = listen_on(options);
  if (listener.get() < 0) return 1;
  return SerialLine(options, units, controls, -1, false, listener.get()).run();
}

}  // namespace

SimulatedUnit::SimulatedUnit(const Options& options, int slave, Scenario scenario)
    : faults(faults_for(options, slave)),
      slave_(slave),
      model_(store),
      scenario_(std::move(scenario)),
      start_(Clock::now()) {
  if (options.marked_values) store.pin_marked_values();
  for (const auto& [point, value] : options.pins) store.pin(point.space, point.address, value);
  for (const auto& [point, value] : options.write_answers)
    store.answer_writes(point.address, value);
  model_.advance(0);
}

double SimulatedUnit::seconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void SimulatedUnit::tick(const Controls& controls, bool wrote) {
  const double now = seconds();
  if (controls.silence_toggles != toggles_seen_) {
    toggles_seen_ = controls.silence_toggles;
    faults.toggle_silence(now);
    say(faults.is_silent(now) ? "silent until the next SIGUSR1" : "answering again");
  }
  const auto notes = scenario_.apply_due(now, store, faults);
  for (const auto& note : notes)
    say(std::to_string(static_cast<long>(now)) + " s: " + (note.empty() ? "scenario event" : note));
  if (wrote || !notes.empty() || now - modelled_at_s_ >= kModelStep_s) {
    model_.advance(now);
    modelled_at_s_ = now;
  }
}

Units make_units(const Options& options, const Scenario& scenario) {
  Units units;
  for (const int slave : options.slaves)
    units.push_back(std::make_unique<SimulatedUnit>(options, slave, scenario));
  return units;
}

int serve(const Options& options, Units& units, const Controls& controls) {
  switch (options.listen) {
    case Listen::Tcp: return serve_tcp(options, units, controls);
    case Listen::Rtu: return serve_rtu(options, units, controls);
    case Listen::Pty: return serve_pty(options, units, controls);
    case Listen::RtuTcp: return serve_rtu_tcp(options, units, controls);
  }
  return 2;
}

void report_counts(const Units& units) {
  for (const auto& unit : units) {
    const UnitCounts& c = unit->counts;
    say("unit " + std::to_string(unit->slave()) + ": " + std::to_string(c.requests) +
        " requests, " + std::to_string(c.answered) + " answered (" + std::to_string(c.late) +
        " late, " + std::to_string(c.busy) + " busy, " + std::to_string(c.corrupt) +
        " with a bad CRC, " + std::to_string(c.foreign) + " after another unit's frame), " +
        std::to_string(c.lost) + " not answered");
  }
}

}  // namespace sim
