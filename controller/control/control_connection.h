#pragma once
// A client's connection to a control socket: request lines out, reply lines
// in. kivrel-host ctl uses it, and so can tests and other programs.

#include <optional>
#include <string>
#include <string_view>

namespace controller {

// Sends all of bytes on a stream socket, without SIGPIPE; false when the
// peer is gone.
bool send_all(int fd, std::string_view bytes);

class ControlConnection {
 public:
  // Connects at once; error() says why when it could not.
  explicit ControlConnection(const std::string& path);
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  bool connected() const { return fd_ >= 0 && error_.empty(); }
  const std::string& error() const { return error_; }

  // bytes as they are; false (and error() set) when they could not go.
  bool SendBytes(std::string_view bytes);
  bool Send(const std::string& line) { return SendBytes(line + "\n"); }
  // The next line without its line feed; nothing (and error() set) when the
  // connection ended or no line came within timeout_ms.
  std::optional<std::string> ReadLine(int timeout_ms);

 private:
  int fd_ = -1;
  std::string error_;
  std::string received_;
};

}  // namespace controller
