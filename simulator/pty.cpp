/*
 * Opens a pseudo-terminal pair in raw mode and holds each end in a FileDescriptor, the one owner
 * of its descriptor, so that a throw midway closes what is already open.
 */
#include "simulator/pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace sim {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak; the self-move test above
    // keeps an object from closing its own.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

PtyPair open_pty_pair() {
  PtyPair pair;
  pair.master = FileDescriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pair.master.get() < 0) fail("posix_openpt");
  // The slave end can be opened only after it is granted and unlocked.
  if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0) fail("unlockpt");
  char path[128];
  if (::ptsname_r(pair.master.get(), path, sizeof path) != 0) fail("ptsname");
  pair.slave_path = path;
  pair.slave = FileDescriptor(::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pair.slave.get() < 0) fail("open the pseudo-terminal");
  termios settings{};
  // Reads the current settings first, because cfmakeraw changes only some of them.
  if (::tcgetattr(pair.slave.get(), &settings) != 0) fail("tcgetattr");
  ::cfmakeraw(&settings);
  if (::tcsetattr(pair.slave.get(), TCSANOW, &settings) != 0) fail("tcsetattr");
  return pair;
}

}  // namespace sim
