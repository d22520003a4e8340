#include "controller/control/values_command.h"

#include <ostream>

#include "cli/declared.h"
#include "controller/control/main_values.h"
#include "controller/input_text.h"
#include "controller/json_line.h"
#include "controller/outputs/alarm_json.h"
#include "controller/startup_error.h"

namespace controller {

namespace {

std::string unexpected(const std::string& given) { return given + ": unexpected argument"; }
const cli::Wording kWording{unexpected, cli::option_needs_value, cli::option_takes_no_value};

// The options of values and the parser that fills them.
struct ValuesLine {
  std::string file;
  bool json = false;
  bool help = false;
  CLI::App app;
  ValuesLine() {
    cli::prepare(app, R"(Usage: kivrel-host values SNAPSHOT_FILE [--json]

Prints the main values of a snapshot file (kivrel-host --snapshot): on/off,
operating mode, return-air and supply-air temperature and humidity, set
points and compressors, with their units; the table kivrel-host ctl values
prints for a running unit.

)",
                 {{"options", ""}}, "");
    cli::add_flag(app, "options", "--json",
                  "the snapshot's time and the values as one line of JSON",
                  [this] { json = true; });
    cli::add_flag(app, "options", "-h,--help", "this text", [this] {
      help = true;
      throw CLI::Success();
    });
    app.add_option("SNAPSHOT_FILE", file)->group("file");
  }
};

}  // namespace

int run_values(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ValuesLine line;
  try {
    cli::parse(line.app, args, kWording);
  } catch (const std::invalid_argument& error) {
    err << "kivrel-host values: " << error.what() << "\n";
    return kStartupFailure;
  }
  if (line.help) {
    out << values_help_text();
    return 0;
  }
  const std::string& file = line.file;
  const bool json = line.json;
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

std::string values_help_text() { return ValuesLine().app.help(); }

}  // namespace controller
