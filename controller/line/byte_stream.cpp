#include "controller/line/byte_stream.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "controller/startup_error.h"

namespace controller {

namespace {

// libmodbus opens the device and sets its termios (and RS-485 mode where the
// driver has one); the frames are then read and written on its descriptor.
class SerialStream : public ByteStream {
 public:
  SerialStream(const LineOptions& options, int baud)
      : context_(modbus_new_rtu(options.rtu_device.c_str(), baud, options.parity, options.data_bits,
                                options.stop_bits)) {
    if (context_ == nullptr)
      throw StartupError("line " + options.rtu_device + ": " + modbus_strerror(errno));
  }
  ~SerialStream() override {
    Close();
    modbus_free(context_);
  }
  SerialStream(const SerialStream&) = delete;
  SerialStream& operator=(const SerialStream&) = delete;

  bool Open(double, std::string& why) override {
    if (modbus_connect(context_) != 0) {
      why = modbus_strerror(errno);
      // open_ is still false here, so a later Close() would leave the context alone; whatever the
      // failed attempt opened is released now.
      modbus_close(context_);
      return false;
    }
    open_ = true;
    const int fd = modbus_get_socket(context_);
    // The other status flags are read first and kept; only O_NONBLOCK is added.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
  }
  void Close() override {
    if (open_) modbus_close(context_);
    open_ = false;
  }
  int fd() const override { return open_ ? modbus_get_socket(context_) : -1; }
  bool over_network() const override { return false; }

 private:
  modbus_t* context_;
  bool open_ = false;
};

// Frees the resolver's list on every way out of a function, exceptions included; a null list needs
// no call.
struct AddressList {
  addrinfo* first = nullptr;
  ~AddressList() {
    if (first != nullptr) freeaddrinfo(first);
  }
};

// Connects within the time-out; -1 with errno set when it cannot.
int connect_within(const addrinfo& address, double timeout_seconds) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    // Rounded up, so that a short time-out does not become a poll of 0 ms: 0.0004 s gives 1 ms.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::ceil(timeout_seconds * 1000)));
    // Stays ETIMEDOUT when poll reports nothing. Otherwise SO_ERROR replaces it with the result of
    // the connection attempt, where 0 means connected: a writable socket alone does not prove
    // success.
    int error = ETIMEDOUT;
    socklen_t size = sizeof error;
    if (ready > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0) return fd;
    errno = error;
  }
  // close() may change errno, which the caller reads as the reason.
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

class TcpStream : public ByteStream {
 public:
  TcpStream(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}
  ~TcpStream() override { Close(); }
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  bool Open(double timeout_seconds, std::string& why) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressList found;
    const int status = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found.first);
    if (status != 0) {
      why = gai_strerror(status);
      return false;
    }
    // Reported only if the list holds no address to try; otherwise the error of the last attempt
    // takes its place.
    int error = ECONNREFUSED;
    for (const addrinfo* address = found.first; address != nullptr; address = address->ai_next) {
      // Each address gets the whole time-out, so two silent ones at 3 s take about 6 s. The
      // descriptor is overwritten, so Open expects a closed stream.
      fd_ = connect_within(*address, timeout_seconds);
      if (fd_ >= 0) break;
      error = errno;
    }
    if (fd_ < 0) {
      why = std::strerror(error);
      return false;
    }
    const int on = 1;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    set_keepalive(fd_);
    return true;
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const override { return fd_; }
  bool over_network() const override { return true; }

 private:
  std::string host_;
  std::string port_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<ByteStream> serial_stream(const LineOptions& options, int baud) {
  return std::make_unique<SerialStream>(options, baud);
}

std::unique_ptr<ByteStream> tcp_stream(const std::string& host, const std::string& port) {
  return std::make_unique<TcpStream>(host, port);
}

void check_resolves(const std::string& host, const std::string& port, const std::string& line) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddressList found;
  const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found.first);
  if (status == EAI_NONAME || status == EAI_NODATA)
    throw StartupError("line " + line +
                       ": the host name does not resolve: " + gai_strerror(status));
}

// With the constants of the header a silent peer is given up after about 10 + 3 * 5 = 25 s.
void set_keepalive(int socket_fd) {
  const int on = 1;
  setsockopt(socket_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(socket_fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds,
             sizeof kKeepaliveIdleSeconds);
  setsockopt(socket_fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds,
             sizeof kKeepaliveIntervalSeconds);
  setsockopt(socket_fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof kKeepaliveProbes);
}

}  // namespace controller
