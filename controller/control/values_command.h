#pragma once
// kivrel-host values FILE [--json]: the main values of a snapshot file, the
// table `kivrel-host ctl values` prints for a running unit.

#include <iosfwd>
#include <string>
#include <vector>

namespace controller {

// args: the words after "values". Exit status 0, or 2 for a bad command line
// or a file that is not a snapshot.
int run_values(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string values_help_text();

}  // namespace controller
