#pragma once
// What RTU frames travel on: a serial port, or a TCP connection to a serial
// device server that passes the bytes on to its line unchanged. Either is a
// non-blocking file descriptor while open.

#include <memory>
#include <string>

#include "controller/command_line.h"

namespace controller {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // On failure returns false and says why.
  virtual bool Open(double timeout_seconds, std::string& why) = 0;
  virtual void Close() = 0;
  virtual int fd() const = 0;  // -1 while closed
  // A connection that can hang open with nobody behind it.
  virtual bool over_network() const = 0;
};

// The serial device, opened and set up (speed, parity, character size, stop
// bits) anew on each Open: a USB adapter plugged back in, under the same
// name or a /dev/serial/by-id/ link to a new one, is found again.
std::unique_ptr<ByteStream> serial_stream(const LineOptions& options, int baud);

// A TCP connection with keepalive, so that a peer that is gone is noticed
// even while no request is outstanding.
std::unique_ptr<ByteStream> tcp_stream(const std::string& host, const std::string& port);

// Throws StartupError for a host name that does not resolve: a fault of the
// configuration, not of the network.
void check_resolves(const std::string& host, const std::string& port, const std::string& line);

// Keepalive on a connected socket: probes after kKeepaliveIdleSeconds of
// silence, every kKeepaliveIntervalSeconds, given up after kKeepaliveProbes.
inline constexpr int kKeepaliveIdleSeconds = 10;
inline constexpr int kKeepaliveIntervalSeconds = 5;
inline constexpr int kKeepaliveProbes = 3;
void set_keepalive(int socket_fd);

}  // namespace controller
