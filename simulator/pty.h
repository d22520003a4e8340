#pragma once
// File descriptors that close themselves, and a pseudo-terminal pair for a
// serial line without hardware.

#include <string>

namespace sim {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  int release();

 private:
  int fd_;
};

struct PtyPair {
  FileDescriptor master;  // the unit's end
  // Kept open by the unit so that the line survives the controller closing
  // and reopening the device.
  FileDescriptor slave;
  std::string slave_path;  // the device the controller opens
};

// A raw pair (no echo, no line editing). Throws std::system_error.
PtyPair open_pty_pair();

}  // namespace sim
