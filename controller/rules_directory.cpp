#include "controller/rules_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "controller/startup_error.h"

namespace controller {

RulesDirectory::RulesDirectory(const std::string& folder) {
  if (folder.empty()) return;
  previous_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_ < 0 || chdir(folder.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    if (previous_ >= 0) close(previous_);
    throw StartupError("rules folder " + folder + ": " + why);
  }
}

RulesDirectory::~RulesDirectory() {
  if (previous_ < 0) return;
  if (fchdir(previous_) != 0) {
    // The folder the program started in is gone; nothing later can use it.
  }
  close(previous_);
}

}  // namespace controller
