#include "controller/control/ctl_client.h"

#include <json/writer.h>

#include <cstdio>
#include <optional>
#include <ostream>

#include "cli/declared.h"
#include "controller/control/control_connection.h"
#include "controller/control/control_protocol.h"
#include "controller/control/main_values.h"
#include "controller/control/named_command.h"
#include "controller/input_text.h"
#include "controller/json_line.h"
#include "controller/number_text.h"
#include "controller/poller/command_outcome.h"

namespace controller {

namespace {

// Also the status for no connection, no reply in time or a reply that is not a JSON object, so by
// itself it does not show whether the controller performed the command.
constexpr int kNotAcknowledged = 1;
constexpr int kBadRequest = 2;
// Two minutes, since a command's reply comes only once its outcome is known, after it has waited
// in its unit's line.
constexpr int kReplyWaitMs = 120'000;

struct CtlOptions {
  std::string socket = kDefaultControlSocket;
  bool json = false;
  bool help = false;
  ControlRequest request;
};

struct Query {
  const char* word;
  RequestKind kind;
};

// Words that are a whole request by themselves. A first word not listed here is taken for a named
// command, so an entry spelled like a command would hide that command.
constexpr Query kQueries[] = {
    {"status", RequestKind::Status},
    {"alarms", RequestKind::Alarms},
    {"values", RequestKind::Values},
    {"snapshot", RequestKind::Snapshot},
};

std::string unknown_option(const std::string& given) { return given + ": unknown option of ctl"; }
const cli::Wording kWording{unknown_option, cli::option_needs_value, cli::option_takes_no_value};

std::string outcomes_help() {
  std::string outcomes;
  for (const std::string_view outcome :
       {kAcknowledged, kAnsweredOtherwise, kRefusedByTheDevice, kNoAcknowledgement, kUnitOffline})
    outcomes += "  " + std::string(outcome) + "\n";
  return outcomes;
}

const char kHead[] = R"(Usage: kivrel-host ctl [--socket PATH] [--unit N] [--json] COMMAND...

Talks to a running controller through its control socket (kivrel-host
--control PATH).

)";

std::string tail_help() {
  return R"(
COMMAND is one of
  status          each unit: online or offline and since when, the last
                  completed cycle, the active alarms
  alarms          each unit's active alarms
  values          the unit's main values with their units
  snapshot        the unit's last snapshot, as readable UTF-8 JSON
or a command for the unit, performed between two polling cycles:
)" + named_commands_help() +
         R"(
A command prints one line, its outcome:
)" + outcomes_help() +
         R"(A command that writes nothing prints "done:" and what the device returned.

Exit status: 0 when the command was acknowledged (or wrote nothing and
succeeded) and for an answered query; 1 when the command was not
acknowledged or the controller could not be reached; 2 for a bad command
line or a request the controller refused.
)";
}

void set_unit(CtlOptions& options, const std::string& value) {
  const auto unit = integer_from(value, 0, UINT32_MAX);
  if (!unit) throw std::invalid_argument("--unit: \"" + value + "\" is not a device id");
  options.request.unit = static_cast<unsigned>(*unit);
}

// The options of ctl and the words of its command.
struct CtlLine {
  CtlOptions options;
  std::vector<std::string> words;
  CLI::App app;
  CtlLine() {
    cli::prepare(app, kHead, {{"options", ""}}, tail_help());
    cli::add(app, "options", "--socket", "PATH",
             std::string("the controller's control socket (default ") + kDefaultControlSocket + ")",
             [this](const std::string& v) { options.socket = v; });
    cli::add(app, "options", "--unit", "N",
             "the unit (its device id); needed when the controller has several units, for a "
             "command, values and snapshot",
             [this](const std::string& v) { set_unit(options, v); });
    cli::add_flag(app, "options", "--json", "the controller's reply as one line of JSON",
                  [this] { options.json = true; });
    cli::add_flag(app, "options", "--help", "this text", [this] { options.help = true; });
    app.add_option("COMMAND", words)->group("words");
  }
};

// The request the words ask for. Throws std::invalid_argument with the
// message for the user.
ControlRequest request_of(const std::vector<std::string>& words, ControlRequest request) {
  if (words.empty()) throw std::invalid_argument("no command given (see kivrel-host ctl --help)");
  for (const auto& query : kQueries) {
    if (words[0] != query.word) continue;
    if (words.size() > 1) throw std::invalid_argument(words[0] + " takes no further words");
    request.kind = query.kind;
    return request;
  }
  request.kind = RequestKind::Command;
  for (const auto& word : words) request.command += (request.command.empty() ? "" : " ") + word;
  const ParsedCommand parsed = parse_named_command(request.command);
  if (!parsed.command) throw std::invalid_argument(parsed.error);
  return request;
}

// Throws std::invalid_argument with the message for the user.
CtlOptions parse_ctl(const std::vector<std::string>& args) {
  CtlLine line;
  cli::parse(line.app, args, kWording);
  CtlOptions options = line.options;
  if (!options.help) options.request = request_of(line.words, options.request);
  return options;
}

std::string pretty(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value) + "\n";
}

// A member the reply lacks reads as null and shows as a dash. Strings lose their JSON quotes, and
// other values keep their JSON form.
std::string text(const Json::Value& value) {
  if (value.isNull()) return "-";
  return value.isString() ? value.asString() : json_line(value);
}

// A time the controller sent (2026-12-21T10:54:30.042+01:00) as a person
// reads it: 2026-12-21 10:54:30, the controller's local time.
std::string time_shown(const Json::Value& value) {
  // The first 19 characters end with the seconds, so the fraction and the offset fall away. Text
  // that is shorter or has no T at index 10 is returned as it came, which also lets the dash for a
  // missing time through.
  std::string shown = text(value);
  if (shown.size() < 19 || shown[10] != 'T') return shown;
  shown[10] = ' ';
  return shown.substr(0, 19);
}

void print_alarms(const Json::Value& alarms, std::ostream& out) {
  if (alarms.empty()) {
    out << "  active alarms: none\n";
    return;
  }
  out << "  active alarms: " << alarms.size() << "\n";
  for (const auto& alarm : alarms)
    out << "    " << text(alarm["alarm_id"]) << " " << text(alarm["name"]) << ", level "
        << text(alarm["level"]) << ", since " << time_shown(alarm["since"]) << "\n";
}

void print_status(const Json::Value& reply, std::ostream& out) {
  for (const auto& unit : reply["units"]) {
    out << "unit " << text(unit["unit"]) << ": "
        << (unit["online"].asBool() ? "online" : "offline");
    if (!unit["since"].isNull()) out << " since " << time_shown(unit["since"]);
    out << "\n";
    if (unit["last_cycle"].isNull()) {
      out << "  last cycle: none yet\n";
    } else {
      char took[32];
      std::snprintf(took, sizeof took, "%.3f", unit["cycle_seconds"].asDouble());
      out << "  last cycle: " << time_shown(unit["last_cycle"]) << ", took " << took << " s\n";
    }
    out << "  cycles: " << text(unit["cycles"]) << " completed, " << text(unit["failed_cycles"])
        << " failed, " << text(unit["retried"]) << " requests retried\n";
    if (!unit["last_error"].asString().empty())
      out << "  last error: " << text(unit["last_error"]) << "\n";
    if (unit["history_not_written"].isString())
      out << "  history: not being written: " << text(unit["history_not_written"]) << "\n";
    print_alarms(unit["alarms"], out);
  }
}

void print_alarm_list(const Json::Value& reply, std::ostream& out) {
  for (const auto& unit : reply["units"]) {
    out << "unit " << text(unit["unit"]) << "\n";
    print_alarms(unit["alarms"], out);
  }
}

void print_values(const Json::Value& reply, std::ostream& out) {
  std::vector<MainValue> values;
  for (const auto& row : reply["values"])
    values.push_back(
        {row["label"].asString(), text(row["text"]), row["unit"].asString(), row["value"]});
  out << "unit " << text(reply["unit"]) << ", snapshot of " << time_shown(reply["time"]) << "\n"
      << values_table(values);
}

int print_reply(const CtlOptions& options, const Json::Value& reply, std::ostream& out,
                std::ostream& err) {
  // A reply without "ok" counts as refused too. The message goes to err as plain text even with
  // --json, so out stays empty.
  if (!reply["ok"].asBool()) {
    err << "kivrel-host ctl: " << text(reply["error"]) << "\n";
    return kBadRequest;
  }
  const bool command = options.request.kind == RequestKind::Command;
  if (options.json) {
    // A snapshot is printed without the reply around it; the other kinds print the whole reply
    // object.
    out << (options.request.kind == RequestKind::Snapshot ? library_json_line(reply["snapshot"])
                                                          : json_line(reply))
        << "\n";
  } else {
    switch (options.request.kind) {
      case RequestKind::Command: out << text(reply["outcome"]) << "\n"; break;
      case RequestKind::Status: print_status(reply, out); break;
      case RequestKind::Alarms: print_alarm_list(reply, out); break;
      case RequestKind::Values: print_values(reply, out); break;
      case RequestKind::Snapshot: out << pretty(reply["snapshot"]); break;
    }
  }
  // A query that was answered counts as a success. The same test applies with --json, so a script
  // can go by the exit status in both forms.
  return command && !reply["success"].asBool() ? kNotAcknowledged : 0;
}

}  // namespace

int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CtlOptions options;
  try {
    options = parse_ctl(args);
  } catch (const std::invalid_argument& error) {
    err << "kivrel-host ctl: " << error.what() << "\n";
    return kBadRequest;
  }
  if (options.help) {
    out << ctl_help_text();
    return 0;
  }
  ControlConnection connection(options.socket);
  std::optional<std::string> line;
  // This is the message shown when connecting failed and the block below is passed over.
  std::string why = connection.error();
  if (connection.connected()) {
    // A controller that turns the client away says why before it closes,
    // perhaps before the request is through.
    const bool sent = connection.Send(request_line(options.request));
    // Kept now because the read may replace it. If sending failed, this error is the one reported;
    // if it went through, the read's own error takes its place.
    why = connection.error();
    line = connection.ReadLine(kReplyWaitMs);
    if (sent) why = connection.error();
  }
  if (!line) {
    err << "kivrel-host ctl: " << options.socket << ": " << why << "\n";
    return kNotAcknowledged;
  }
  Json::Value reply;
  std::string reason;
  // The members are looked up by name from here on, which JsonCpp allows only on an object or
  // null, so a reply such as a bare number has to stop here.
  if (!parse_json(*line, reply, reason) || !reply.isObject()) {
    err << "kivrel-host ctl: the controller's reply is not JSON: " << reason << "\n";
    return kNotAcknowledged;
  }
  return print_reply(options, reply, out, err);
}

std::string ctl_help_text() { return CtlLine().app.help(); }

}  // namespace controller
