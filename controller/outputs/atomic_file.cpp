#include "controller/outputs/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace controller {

namespace {

constexpr const char* kTemporaryMark = ".tmp.";

// A temporary's name, in a buffer of its own: a file replaced each cycle
// takes no heap for it.
using TemporaryName = std::array<char, PATH_MAX>;

// PATH.tmp.PID.N: the writer's process id makes the name its own.
void temporary_beside(const std::string& path, TemporaryName& name) {
  static std::atomic<unsigned> counter{0};
  const int length = std::snprintf(name.data(), name.size(), "%s%s%ld.%u", path.c_str(),
                                   kTemporaryMark, static_cast<long>(getpid()), counter++);
  if (length < 0 || static_cast<std::size_t>(length) >= name.size())
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(ENAMETOOLONG));
}

// The process id in a temporary's name after its mark, or 0.
pid_t writer_of(const std::string& rest) {
  const auto dot = rest.find('.');
  if (dot == std::string::npos || dot == 0) return 0;
  pid_t pid = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    // The bound is tested before each step, so pid stays below 1,000,000,000 and fits an int;
    // "812.3" gives 812.
    if (rest[i] < '0' || rest[i] > '9' || pid > 99'999'999) return 0;
    pid = pid * 10 + (rest[i] - '0');
  }
  return pid;
}

// Signal 0 only tests; an error such as EPERM means the process exists under another user.
bool is_running(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

[[noreturn]] void fail(const std::string& path, const char* temporary) {
  const std::string why = std::strerror(errno);
  unlink(temporary);
  throw std::runtime_error("cannot write " + path + ": " + why);
}

}  // namespace

void write_file_atomically(const std::string& path, const char* bytes, std::size_t length,
                           bool sync) {
  TemporaryName temporary;
  temporary_beside(path, temporary);
  const int fd = open(temporary.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < length) {
    const ssize_t step = write(fd, bytes + written, length - written);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) {
      close(fd);
      fail(path, temporary.data());
    }
    written += static_cast<std::size_t>(step);
  }
  if (sync && fsync(fd) != 0) {
    close(fd);
    fail(path, temporary.data());
  }
  if (close(fd) != 0) fail(path, temporary.data());
  if (std::rename(temporary.data(), path.c_str()) != 0) fail(path, temporary.data());
}

std::vector<std::string> remove_stale_temporaries(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix = target.filename().string() + kTemporaryMark;
  std::vector<std::string> removed;
  std::error_code error;
  // With error passed, a folder that cannot be opened gives an empty loop, not an exception.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const pid_t writer = writer_of(name.substr(prefix.size()));
    // A name that does not parse is left alone, and so are this process's own temporaries.
    if (writer == 0 || is_running(writer)) continue;
    if (fs::remove(entry.path(), error))
      removed.push_back(target.has_parent_path() ? entry.path().string() : name);
  }
  return removed;
}

}  // namespace controller
