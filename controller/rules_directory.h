#pragma once
// The folder the devices read their rule files from: they look under ./ini/,
// so it is made the working directory while they are initialised, and the
// one the program started in afterwards, where every other file named on the
// command line or in the units file is found.

#include <string>

namespace controller {

class RulesDirectory {
 public:
  // Empty: the working directory stays as it is. Throws StartupError naming
  // the folder when it cannot be entered.
  explicit RulesDirectory(const std::string& folder);
  ~RulesDirectory();
  RulesDirectory(const RulesDirectory&) = delete;
  RulesDirectory& operator=(const RulesDirectory&) = delete;

 private:
  int previous_ = -1;
};

}  // namespace controller
