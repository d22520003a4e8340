#include "controller/outputs/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace controller {

namespace {

std::string temporary_beside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

[[noreturn]] void fail(const std::string& path, const std::string& temporary) {
  const std::string why = std::strerror(errno);
  unlink(temporary.c_str());
  throw std::runtime_error("cannot write " + path + ": " + why);
}

}  // namespace

void write_file_atomically(const std::string& path, const char* bytes, std::size_t length) {
  const std::string temporary = temporary_beside(path);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < length) {
    const ssize_t step = write(fd, bytes + written, length - written);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) {
      close(fd);
      fail(path, temporary);
    }
    written += static_cast<std::size_t>(step);
  }
  if (fsync(fd) != 0) {
    close(fd);
    fail(path, temporary);
  }
  if (close(fd) != 0) fail(path, temporary);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) fail(path, temporary);
}

}  // namespace controller
