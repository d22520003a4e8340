#include "tests/simulator/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sim_test {
namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention: exit code 2 gives 2, and an end by SIGTERM, signal 15, gives
// 143.
int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Runs in the forked child and leaves by _exit, so the parent's exit handlers and buffered output
// are not run a second time. Status 126 means the directory could not be entered, 127 that the
// program could not be started. execv does not search PATH, and a relative program path is
// resolved in the new directory.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const std::string& directory,
                             int stdout_fd, const std::string& stderr_path) {
  dup2(stdout_fd, STDOUT_FILENO);
  const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(err, STDERR_FILENO);
  if (!directory.empty() && ::chdir(directory.c_str()) != 0) _exit(126);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  _exit(127);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& directory) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of started programs; the copy dup2 makes
  // does not carry the flag. A write end left open elsewhere would keep the reader from seeing the
  // end of output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  char name[] = "/tmp/kivrel-sim-test-err-XXXXXX";
  const int err = ::mkstemp(name);
  ::close(err);
  stderr_path_ = name;
  pid_ = ::fork();
  if (pid_ == 0) exec_child(argv, directory, out[1], stderr_path_);
  ::close(out[1]);
  stdout_fd_ = out[0];
  ::fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
}

// Relies on the pipe being non-blocking: read returns -1 when it is empty for now and 0 once it is
// closed, and either ends the loop.
void Process::drain() {
  char buffer[4096];
  for (ssize_t got; (got = ::read(stdout_fd_, buffer, sizeof buffer)) > 0;)
    out_.append(buffer, static_cast<std::size_t>(got));
}

Process::~Process() {
  // A reaped child's pid may belong to another process by now, and kill with pid -1 would signal
  // every process it may reach.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(3));
    }
  }
  ::close(stdout_fd_);
  ::unlink(stderr_path_.c_str());
}

std::optional<std::string> Process::first_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  char c;
  while (Clock::now() < deadline) {
    pollfd entry{stdout_fd_, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&entry, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    const ssize_t got = ::read(stdout_fd_, &c, 1);
    if (got < 0 && errno == EAGAIN) continue;
    if (got != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    // Emptied on each turn, since a child that fills the pipe blocks in its write and would never
    // exit.
    drain();
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = exit_status(raw);
      // Collects what the child wrote between the last drain and its exit.
      drain();
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Process::standard_error() const { return read_file(stderr_path_); }

Finished run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     const std::string& directory) {
  // On a timeout the status stays empty; the output is copied out before the destructor stops the
  // program and deletes its error file.
  Process process(argv, directory);
  Finished finished;
  finished.status = process.wait(timeout);
  finished.out = process.standard_output();
  finished.err = process.standard_error();
  return finished;
}

TemporaryDirectory::TemporaryDirectory() {
  char name[] = "/tmp/kivrel-sim-test-XXXXXX";
  if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Binding to port 0 makes the kernel choose, and getsockname tells the choice.
int free_port_of(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

int free_port() { return free_port_of(SOCK_STREAM); }

int free_udp_port() { return free_port_of(SOCK_DGRAM); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    // Checked after `done`, so the condition is asked at least once, and once more after the last
    // sleep.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

ReservedPort::ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Linux lets a server bind the same port only if both sockets set this option before binding and
  // neither is listening yet.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // A constructor that throws gets no destructor call, so the socket is closed here by hand.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot reserve a local TCP port");
  }
  port_ = ntohs(address.sin_port);
}

ReservedPort::~ReservedPort() { ::close(fd_); }

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string read_file(const std::string& path) {
  // A file that can't be opened gives an empty string, not an error.
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace sim_test
