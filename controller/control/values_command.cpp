#include "controller/control/values_command.h"

#include <ostream>

#include "controller/control/main_values.h"
#include "controller/input_text.h"
#include "controller/json_line.h"
#include "controller/outputs/alarm_json.h"
#include "controller/startup_error.h"

namespace controller {

int run_values(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string file;
  bool json = false;
  for (const auto& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg.rfind("--", 0) == 0 || !file.empty()) {
      err << "kivrel-host values: " << arg << ": unexpected argument\n";
      return kStartupFailure;
    } else {
      file = arg;
    }
  }
  if (file.empty()) {
    err << "kivrel-host values: no snapshot file given\n";
    return kStartupFailure;
  }
  Json::Value snapshot;
  try {
    snapshot = read_json_file(file, "snapshot");
  } catch (const StartupError& error) {
    err << "kivrel-host values: " << error.what() << "\n";
    return kStartupFailure;
  }
  if (!snapshot.isObject()) {
    err << "kivrel-host values: snapshot " << file << ": not a JSON object\n";
    return kStartupFailure;
  }
  const auto values = main_values(snapshot);
  if (json) {
    Json::Value document;
    document["time"] = time_json(snapshot_time(snapshot));
    document["values"] = values_json(values);
    out << json_line(document) << "\n";
  } else {
    out << values_table(values);
  }
  return 0;
}

}  // namespace controller
