#pragma once
// Programs started by the tests: bounded in time, and always stopped.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim_test {

// A program running while the object lives; stopped (SIGTERM, then SIGKILL)
// when it goes.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const std::string& directory = "");
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The first line of standard output, or nothing when none came in time.
  std::optional<std::string> first_line(std::chrono::milliseconds timeout);
  // The exit status, or nothing when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string standard_error() const;
  // What came on standard output after the first line.
  const std::string& standard_output() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  void drain();

  int stdout_fd_ = -1;
  std::string out_;
  std::string stderr_path_;
  std::optional<int> status_;
};

struct Finished {
  std::optional<int> status;  // nothing: killed after the timeout
  std::string out;
  std::string err;
};

// Runs a program to its end, at most `timeout`.
Finished run_program(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20),
                     const std::string& directory = "");

// A fresh directory under the system's temporary directory, removed with
// its contents when the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// A UDP port on 127.0.0.1 that was free a moment ago.
int free_udp_port();

// Whether `done` came true within `limit`; it is asked every 50 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// How often `part` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& part);

// A TCP port on 127.0.0.1 kept bound, not listening, while the object lives.
// The kernel hands it to no one else meanwhile, not even as the local end of
// a connection, yet a server that binds with SO_REUSEADDR can listen on it:
// for a server stopped and started again on the same port while its clients
// keep trying to reach it.
class ReservedPort {
 public:
  ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  ~ReservedPort();
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};
// Whether something listens on the TCP port on 127.0.0.1.
bool accepts_connections(int port);

std::string read_file(const std::string& path);

}  // namespace sim_test
