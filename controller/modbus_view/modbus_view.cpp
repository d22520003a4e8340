#include "controller/modbus_view/modbus_view.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "controller/control/perform_command.h"
#include "controller/log.h"
#include "controller/startup_error.h"

namespace controller::modbus_view {

namespace {

constexpr int kBacklog = 16;
// More connections at once are closed as they come: a building management
// system keeps one or two.
constexpr std::size_t kMostConnections = 16;
// A connection that sends no request for this long is closed.
constexpr std::uint32_t kIdleSeconds = 60;

int word_at(const std::uint8_t* at) { return at[0] << 8 | at[1]; }

int bound_port(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

}  // namespace

ModbusView::ModbusView(const ViewSettings& settings, const UnitBlocks& blocks,
                       const StatusBoard& board, CommandRouter& commands, Clock clock)
    : settings_(settings),
      blocks_(blocks),
      board_(board),
      commands_(commands),
      clock_(std::move(clock)) {
  Listen();
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    close(listener_);
    throw StartupError(std::string("--modbus-server: cannot wait: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] { Accept(); });
}

void ModbusView::Listen() {
  const std::string where = settings_.address.host + ":" + std::to_string(settings_.address.port);
  modbus_t* context = modbus_new_tcp_pi(settings_.address.host.c_str(),
                                        std::to_string(settings_.address.port).c_str());
  if (context == nullptr)
    throw StartupError("--modbus-server: cannot listen on " + where + ": " +
                       modbus_strerror(errno));
  listener_ = modbus_tcp_pi_listen(context, kBacklog);
  // Saved before modbus_free, which may change errno.
  const int error = errno;
  modbus_free(context);
  if (listener_ < 0)
    throw StartupError("--modbus-server: cannot listen on " + where + ": " +
                       modbus_strerror(error));
  port_ = bound_port(listener_);
}

// The order matters. The listening thread is joined first, so no connection can be added
// afterwards; shutdown then wakes the threads blocked in modbus_receive. They are joined without
// the lock, because Serve takes it on its way out. The descriptors are closed once no thread uses
// them.
ModbusView::~ModbusView() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) log::error("cannot stop the Modbus view");
  thread_.join();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_)
      if (connection.socket >= 0) shutdown(connection.socket, SHUT_RDWR);
  }
  for (auto& connection : connections_) connection.thread.join();
  close(wake_);
  close(listener_);
}

std::string ModbusView::where() const {
  const std::string& host = settings_.address.host;
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_);
}

void ModbusView::Accept() {
  while (!stopping_) {
    pollfd waits[] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR) {
      log::error(std::string("Modbus view: cannot wait for clients: ") + std::strerror(errno));
      return;
    }
    // revents starts at 0 in every round, so a poll interrupted by a signal ends up here and
    // simply waits again.
    if (stopping_ || !(waits[0].revents & POLLIN)) continue;
    const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    const std::lock_guard<std::mutex> lock(mutex_);
    ReapFinished();
    if (connections_.size() >= kMostConnections) {
      log::debug("Modbus view: a client closed at once, " + std::to_string(kMostConnections) +
                 " are connected");
      close(socket);
      continue;
    }
    // The thread keeps a reference to its entry; a std::list leaves that valid while other entries
    // are added or erased.
    Connection& connection = connections_.emplace_back();
    connection.socket = socket;
    connection.thread = std::thread([this, &connection] { Serve(connection); });
  }
}

// With the lock held.
void ModbusView::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    // An unfinished thread must not be joined here: Serve still needs the lock the caller holds,
    // and both would wait forever. Once done is set, the thread has nothing left to do and the
    // join is brief.
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = connections_.erase(it);
  }
}

void ModbusView::Serve(Connection& connection) {
  // The context never connects anywhere; it only supplies the TCP framing for the socket already
  // accepted.
  modbus_t* context = modbus_new_tcp_pi(nullptr, "502");
  if (context != nullptr) {
    modbus_set_socket(context, connection.socket);
    modbus_set_indication_timeout(context, kIdleSeconds, 0);
    ReplySpace space;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stopping_) {
      const int length = modbus_receive(context, query);
      if (length < 0) break;
      if (length > 0) Answer(context, query, length, space);
    }
    modbus_free(context);
  }
  int socket = -1;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Taking the socket out under the lock means the destructor finds -1 and cannot shut down a
    // descriptor number that has been closed and given to something else.
    std::swap(socket, connection.socket);
  }
  close(socket);
  connection.done = true;
}

void ModbusView::Answer(modbus_t* context, const std::uint8_t* query, int length,
                        ReplySpace& space) {
  const int header = modbus_get_header_length(context);
  const unsigned unit = query[header - 1];
  const int function = query[header];
  Exception answer = Exception::IllegalFunction;
  if (!blocks_.Serves(unit)) {
    answer = Exception::NoSuchUnit;
  } else if (length < header + 5) {
    answer = Exception::IllegalFunction;
  } else if (function == kReadBits || function == kReadRegisters) {
    answer = answer_read(function, word_at(query + header + 1), word_at(query + header + 3),
                         StateOf(unit), space);
  } else if (!settings_.writes) {
    answer = Exception::IllegalFunction;
  } else {
    std::uint16_t values[MODBUS_MAX_WRITE_REGISTERS];
    int count = 0;
    if (function == kWriteRegister) {
      values[0] = static_cast<std::uint16_t>(word_at(query + header + 3));
      count = 1;
    } else if (function == kWriteRegisters) {
      count = word_at(query + header + 3);
      if (count > MODBUS_MAX_WRITE_REGISTERS || length < header + 6 + 2 * count) count = -1;
      for (int i = 0; i < count; ++i)
        values[i] = static_cast<std::uint16_t>(word_at(query + header + 6 + 2 * i));
    }
    WriteCommands write = commands_of_write(function, word_at(query + header + 1), values, count);
    answer =
        write.refusal != Exception::None ? write.refusal : Perform(unit, std::move(write.commands));
  }
  if (answer == Exception::None)
    modbus_reply(context, query, length, space.mapping);
  else
    modbus_reply_exception(context, query, static_cast<unsigned>(answer));
}

// Block and status come from separate sources, so either can be absent: a unit the board does not
// know keeps the default status fields. The age is held at 0 or more in case the clock has been
// set back since the cycle.
UnitState ModbusView::StateOf(unsigned device_id) const {
  UnitState state;
  state.has_block = blocks_.Copy(device_id, state.block);
  const std::optional<UnitStatus> status = board_.Unit(device_id);
  if (!status) return state;
  state.online = status->online;
  state.active_alarms = static_cast<long long>(status->active_alarms.size());
  if (status->last_cycle && !status->last_cycle->is_special())
    state.seconds_since_cycle =
        std::max(0L, static_cast<long>((clock_() - *status->last_cycle).total_seconds()));
  return state;
}

Exception ModbusView::Perform(unsigned device_id, std::vector<NamedCommand> commands) {
  // An offline unit would hold the request until its line is tried again,
  // longer than a client waits.
  const std::optional<UnitStatus> status = board_.Unit(device_id);
  if (!status || !status->online) return Exception::UnitSilent;
  for (auto& command : commands) {
    const auto result = perform_named_command(commands_, device_id, std::move(command), stopping_);
    if (!result) return Exception::DeviceFailure;
    if (!result->sent) return Exception::UnitSilent;
    if (!result->acknowledged) return Exception::DeviceFailure;
  }
  return Exception::None;
}

}  // namespace controller::modbus_view
