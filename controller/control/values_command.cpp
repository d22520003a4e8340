/*
 * Turns a saved snapshot file into the table of main values, or into one line of JSON. The
 * arguments are read first, then the file is loaded and its shape checked, and only then is
 * anything but help written to out. Every refusal goes to err with the command's name in front and
 * ends with kStartupFailure, so out stays empty for a caller that pipes it.
 */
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
    // Arguments are taken from left to right and the first one that decides wins: "a.json --help"
    // prints the help, while "--other --help" is refused at "--other".
    if (arg == "--help" || arg == "-h") {
      out << values_help_text();
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg.rfind("--", 0) == 0 || !file.empty()) {
      // Reached by an unknown word beginning with "--" and by a second file name. A word with a
      // single dash, such as "-x", is taken as a file name.
      err << "kivrel-host values: " << arg << ": unexpected argument\n";
      return kStartupFailure;
    } else {
      // An empty argument leaves file empty and so ends below as no file given.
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
  // A list or a plain number is valid JSON and gets past read_json_file, but jsoncpp throws when a
  // member is looked up by name in one, so the shape is settled before the values are picked out.
  if (!snapshot.isObject()) {
    err << "kivrel-host values: snapshot " << file << ": not a JSON object\n";
    return kStartupFailure;
  }
  const auto values = main_values(snapshot);
  if (json) {
    Json::Value document;
    // The time goes only into the JSON form; the table shows the values alone.
    document["time"] = time_json(snapshot_time(snapshot));
    document["values"] = values_json(values);
    out << json_line(document) << "\n";
  } else {
    out << values_table(values);
  }
  return 0;
}

// The text is written by hand: an option added to run_values has to be described here as well.
std::string values_help_text() {
  return R"(Usage: kivrel-host values SNAPSHOT_FILE [--json]

Prints the main values of a snapshot file (kivrel-host --snapshot): on/off,
operating mode, return-air and supply-air temperature and humidity, set
points and compressors, with their units; the table kivrel-host ctl values
prints for a running unit.

  --json   the snapshot's time and the values as one line of JSON
)";
}

}  // namespace controller
