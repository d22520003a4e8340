#include "controller/replay/replay.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <streambuf>
#include <tuple>

#include "cli/declared.h"
#include "controller/line/replay_line.h"
#include "controller/log.h"
#include "controller/number_text.h"
#include "controller/outputs/call_trace.h"
#include "controller/outputs/history_sink.h"
#include "controller/outputs/trace_sink.h"
#include "controller/plugin_library.h"
#include "controller/poller/line_poller.h"
#include "controller/poller/unit.h"
#include "controller/replay/comparison.h"
#include "controller/replay/recording.h"
#include "controller/rules_directory.h"
#include "controller/startup_error.h"
#include "controller/unit_config.h"

namespace controller {

namespace {

// A time as the history holds it, from 2026-03-01T14:05:09 or
// "2026-03-01 14:05:09", either with a fraction of a second.
std::string time_of(const std::string& flag, std::string text) {
  const std::string given = text;
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  try {
    const auto time = boost::posix_time::from_iso_extended_string(text);
    if (!time.is_special()) return boost::posix_time::to_iso_extended_string(time);
  } catch (const std::exception&) {
  }
  refuse_option(flag, "\"" + given + "\" is not a time like 2026-03-01T14:05:09");
}

unsigned unit_of(const std::string& text) {
  const auto id = integer_from(text, 0, UINT32_MAX);
  if (!id) refuse_option("--unit", "\"" + text + "\" is not a data id from 0 to 4294967295");
  return static_cast<unsigned>(*id);
}

// A value for a run's option, which cannot be empty.
const std::string& run_value(const char* name, const std::string& value) {
  if (value.empty()) refuse_option(name, "needs a value");
  return value;
}

using Setter = void (*)(ReplayOptions&, const std::string&);

// One option of replay: its name, its value's name ("" for a switch), its
// help and what it does with its value.
struct ReplayFlag {
  const char* name;
  const char* value_name;
  const char* help;
  Setter set;
};

const ReplayFlag kReplayFlags[] = {
    {"--from", "TIME",
     "start at the first block at or after TIME, as recorded\n(2026-03-01T14:05:09, or "
     "\"2026-03-01 14:05:09\")",
     [](ReplayOptions& o, const std::string& v) { o.range.from = time_of("--from", v); }},
    {"--to", "TIME", "end at the last block at or before TIME",
     [](ReplayOptions& o, const std::string& v) { o.range.to = time_of("--to", v); }},
    {"--unit", "N",
     "only the unit with data id N; needed for a history of several units without their "
     "--units file",
     [](ReplayOptions& o, const std::string& v) { o.range.device_id = unit_of(v); }},
    {"--config", "FILE", "the device's configuration (default: none)",
     [](ReplayOptions& o, const std::string& v) { o.run.config = run_value("--config", v); }},
    {"--plugin", "FILE", "the device plug-in (default: kivrel.so beside the program)",
     [](ReplayOptions& o, const std::string& v) { o.run.plugin = run_value("--plugin", v); }},
    {"--units", "FILE",
     "a units file: each unit replayed with its entry's \"config\" and \"plugin\"; its lines "
     "are not used",
     [](ReplayOptions& o, const std::string& v) { o.run.units = run_value("--units", v); }},
    {"--rules-dir", "DIR",
     "the folder holding the devices' ini/ (default: the working directory, or the units "
     "file's \"rules_dir\")",
     [](ReplayOptions& o, const std::string& v) { o.run.rules_dir = run_value("--rules-dir", v); }},
    {"--compare", "",
     "in time order, each alarm change and analog report only the replay or only the "
     "recording has, then per alarm id how often it was raised and how long it was active in "
     "each",
     [](ReplayOptions& o, const std::string&) { o.compare = true; }},
    {"--json", "", "one JSON object per line",
     [](ReplayOptions& o, const std::string&) { o.json = true; }},
    {"--history", "OUT",
     "store the replay's blocks, alarm changes and analog values in the history file OUT",
     [](ReplayOptions& o, const std::string& v) { o.run.history = run_value("--history", v); }},
    {"--trace", "FILE", "record every call into the device in FILE",
     [](ReplayOptions& o, const std::string& v) { o.run.trace = run_value("--trace", v); }},
    {"--quiet", "", "no progress and no closing line on standard error",
     [](ReplayOptions& o, const std::string&) { o.quiet = true; }},
    {"--verbose", "", "log warnings and each cycle (default: errors only)",
     [](ReplayOptions& o, const std::string&) { o.run.log_threshold = log::Level::Info; }},
};

void check_options(const ReplayOptions& options, const std::set<std::string>& given) {
  if (options.file.empty()) throw StartupError("replay: no history file given");
  if (given.count("--quiet") != 0 && given.count("--verbose") != 0)
    refuse_option("--verbose", "cannot be combined with --quiet");
  if (!options.run.units.empty())
    for (const char* one_unit : {"--config", "--plugin"})
      if (given.count(one_unit) != 0)
        refuse_option(one_unit, "describes one unit; give it in the --units file instead");
  if (!options.range.from.empty() && !options.range.to.empty() &&
      options.range.to < options.range.from)
    refuse_option("--to", "is before --from");
  std::error_code error;
  if (!options.run.history.empty() &&
      std::filesystem::equivalent(options.file, options.run.history, error))
    refuse_option("--history", "is the history being replayed");
}

// Devices print to standard output; while they replay it goes nowhere, and
// what the replay prints goes to the stream standard output had.
class QuietDevices {
 public:
  // nowhere_ is declared before kept_, so the buffer is already built when std::cout is switched
  // to it. The destructor puts the old buffer back before nowhere_ goes away, also when an
  // exception ends the replay.
  QuietDevices() : kept_(std::cout.rdbuf(&nowhere_)) {}
  ~QuietDevices() { std::cout.rdbuf(kept_); }
  QuietDevices(const QuietDevices&) = delete;
  QuietDevices& operator=(const QuietDevices&) = delete;

 private:
  struct Nowhere : std::streambuf {
    // The buffer has no storage, so each character written arrives here. Any result but
    // end-of-file counts as success, which keeps std::cout from entering a failed state.
    int overflow(int c) override { return traits_type::not_eof(c); }
  };
  Nowhere nowhere_;
  std::streambuf* kept_;
};

// A replay's cycles follow each other at once: nothing waits for a time.
class NoWaiting : public PollClock {
 public:
  explicit NoWaiting(StopFlag& stop) : stop_(stop) {}
  Clock::time_point Now() override { return Clock::now(); }
  // Comes back at once, whatever the time asked for, with the state of the stop flag that
  // Recording sets when the blocks run out.
  bool SleepUntil(Clock::time_point) override { return stop_.requested(); }

 private:
  StopFlag& stop_;
};

// The alarm changes and analog reports the replay produced.
class ReplayedEvents : public Sink {
 public:
  void OnAlarmChanged(const AlarmChanged& event) override {
    events_.alarms.push_back({text_of(event.time), event.device_id, std::string(event.id),
                              std::string(event.alarm_id), std::string(event.name),
                              std::string(event.text), event.level, event.seq, event.raised});
  }
  void OnAnalogReported(const AnalogReported& event) override {
    // Analog values not marked for reporting are dropped here, so they reach neither the listing
    // nor the comparison.
    if (!event.report) return;
    events_.reports.push_back({text_of(event.time), event.device_id, std::string(event.alarm_id),
                               std::string(event.name), event.value, true});
  }
  const Events& events() const { return events_; }

 private:
  // Gives replayed events the same text form as Recording's block times, which the comparison with
  // recorded events rests on.
  static std::string text_of(const LocalTime& time) {
    return boost::posix_time::to_iso_extended_string(time);
  }
  Events events_;
};

// The units to replay: those of the --units file, or the one of --config,
// each only when the history holds its blocks.
RunUnits units_to_replay(const ReplayOptions& options) {
  // The range already carries --unit, so this list holds at most that unit when it is given. For a
  // history with units 3 and 7, --unit 7 leaves just 7 here and passes the check for several units
  // below.
  std::vector<unsigned> recorded = HistoryBlocks(options.file, options.range).Units();
  if (recorded.empty())
    throw StartupError("history " + options.file + ": no blocks" +
                       (options.range.device_id
                            ? " of unit " + std::to_string(*options.range.device_id)
                            : std::string()) +
                       (options.range.from.empty() ? "" : " from " + options.range.from) +
                       (options.range.to.empty() ? "" : " to " + options.range.to));
  RunOptions run = options.run;
  if (run.units.empty()) {
    if (recorded.size() > 1) {
      std::string ids;
      for (unsigned id : recorded) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
      throw StartupError("history " + options.file + " holds units " + ids +
                         ": choose one with --unit N, or give their --units file");
    }
    // Set on a copy of the run options before run_units_of reads them, so that the history decides
    // which unit is replayed when there is no units file.
    run.device_id = recorded.front();
  }
  RunUnits listed = run_units_of(run, default_plugin_path());
  RunUnits units;
  units.rules_dir = listed.rules_dir;
  // Keeps the order of the listed units; a unit without blocks in the range is left out without a
  // message, and it is an error only if none remains.
  for (auto& unit : listed.units)
    if (std::find(recorded.begin(), recorded.end(), unit.device_id) != recorded.end())
      units.units.push_back(std::move(unit));
  if (units.units.empty())
    throw StartupError(options.run.units + ": no unit of the history " + options.file);
  return units;
}

// The unit's alarms the recording holds as raised before its first block
// played stay raised, as for a controller started then: the device reports
// only their clearing.
void restore_alarms(const std::string& file, Unit& unit, const std::string& first_block) {
  HistoryRange before;
  before.device_id = unit.unit_config().device_id;
  // The key names one alarm and the value its latest state. Each row overwrites the one before, so
  // this relies on the changes coming oldest first: raised at 10:00 and cleared at 10:05 ends as
  // false for a first block at 10:10, and nothing is restored.
  std::map<std::tuple<std::string, std::string, unsigned>, bool> raised;
  // A change at exactly the first block's time is not taken, as it belongs to the first cycle,
  // which the replay plays itself.
  for (const auto& change : stored_alarm_changes(file, before))
    if (change.time < first_block) raised[{change.id, change.alarm_id, change.seq}] = change.raised;
  for (const auto& [alarm, still] : raised)
    if (still)
      unit.services().RestoreAlarm(std::get<0>(alarm), std::get<1>(alarm),
                                   static_cast<unsigned short>(std::get<2>(alarm)));
}

// One instance serves all units of a replay, so replayed collects their events together.
// trace_sink is built on the trace file and declared after it, so it is destroyed first.
struct Outputs {
  std::unique_ptr<TraceFile> trace;
  std::optional<TraceSink> trace_sink;
  HistorySink history;
  ReplayedEvents replayed;
};

struct Played {
  unsigned device_id = 0;
  long long cycles = 0;
  double seconds = 0;
  std::vector<std::string> block_times;
};

// Replays one unit's blocks; false when an output failed.
bool replay_unit(const ReplayOptions& options, const std::string& rules_dir,
                 const UnitConfig& config, const PluginLibrary& plugin, Outputs& outputs,
                 ReplayProgress::Clock::time_point (*now)(), std::ostream& err, Played& played) {
  ReplayLine line;
  StopFlag stop;
  HistoryRange range = options.range;
  range.device_id = config.device_id;
  // Throws when the unit has no block in the range; otherwise the first block is in place from
  // here on, which makes block_times().front() below valid.
  Recording recording(options.file, range, line, stop);
  Sinks sinks;
  if (!options.run.history.empty()) sinks.Add(outputs.history);
  if (outputs.trace_sink) sinks.Add(*outputs.trace_sink);
  sinks.Add(outputs.replayed);
  // Recording moves the line and the clock to the next block at the end of a cycle. It is added
  // last so that, with sinks told in the order they were added, the others have had the event by
  // then.
  sinks.Add(recording);
  Unit unit(config, plugin, outputs.trace.get(), !options.run.units.empty(), sinks);
  // Set before Initialise, so that a device asking for the time there gets the first block's time
  // and not today's. The lambda refers to recording, which is declared before unit and so outlives
  // it.
  unit.services().UseClock([&recording] { return recording.Now(); });
  restore_alarms(options.file, unit, recording.block_times().front());
  {
    // The rules folder is the working directory only inside this block. Leaving it restores the
    // earlier one, so relative paths, such as the next unit's rules folder, keep their meaning.
    const RulesDirectory rules(rules_dir);
    unit.Initialise();
  }
  // recording keeps a plain pointer to this object, so it has to live until Run returns. With
  // --quiet it stays empty and recording's pointer null.
  std::optional<ReplayProgress> progress;
  if (!options.quiet) recording.ReportProgressTo(&progress.emplace(recording.cycles(), now, err));
  PollSettings settings;
  settings.interval_seconds = 0;
  // One cycle per recorded block.
  settings.cycles = recording.cycles();
  CommandQueue commands({config.device_id});
  NoWaiting clock(stop);
  LinePoller poller(line, {&unit}, settings, sinks, commands, stop, clock);
  // The time is taken around Run alone, so the seconds reported leave out loading and initialising
  // the unit.
  const auto started = now();
  poller.Run();
  played.device_id = config.device_id;
  played.cycles = recording.played();
  played.seconds = std::chrono::duration<double>(now() - started).count();
  played.block_times = recording.block_times();
  return !poller.failed();
}

// The recorded alarm changes and analog reports of the cycles played, each
// at the time of its cycle.
Events recorded_events(const ReplayOptions& options, const std::vector<Played>& played) {
  Events recorded;
  for (const auto& unit : played) {
    if (unit.block_times.empty()) continue;
    HistoryRange range;
    range.device_id = unit.device_id;
    // The lower bound is the first block played rather than --from, which may be earlier: an event
    // before that block has no played cycle to be placed in.
    range.from = unit.block_times.front();
    Events own{stored_alarm_changes(options.file, range), {}};
    for (auto& report : stored_analog_reports(options.file, range))
      own.reports.push_back(std::move(report));
    move_to_cycles(own, unit.block_times, unit.device_id);
    const std::string& last = unit.block_times.back();
    for (auto& change : own.alarms)
      if (change.time <= last) recorded.alarms.push_back(std::move(change));
    for (auto& report : own.reports)
      if (report.time <= last) recorded.reports.push_back(std::move(report));
  }
  return recorded;
}

LastCycles last_cycles(const std::vector<Played>& played) {
  // Units without a played block get no entry.
  LastCycles last;
  for (const auto& unit : played)
    if (!unit.block_times.empty()) last[unit.device_id] = unit.block_times.back();
  return last;
}

int replay(const ReplayOptions& options, std::ostream& out, std::ostream& err) {
  log::set_threshold(options.quiet ? log::Level::Error : options.run.log_threshold);
  const RunUnits replayed = units_to_replay(options);
  const std::vector<UnitConfig>& units = replayed.units;
  std::map<std::string, std::unique_ptr<PluginLibrary>> plugins;
  for (const auto& unit : units)
    if (plugins.count(unit.plugin) == 0)
      plugins.emplace(unit.plugin, std::make_unique<PluginLibrary>(unit.plugin));
  Outputs outputs;
  if (!options.run.trace.empty()) {
    outputs.trace = std::make_unique<TraceFile>();
    outputs.trace->Open(options.run.trace);
    outputs.trace_sink.emplace(*outputs.trace);
  }
  if (!options.run.history.empty()) outputs.history.Open(options.run.history);
  std::ostream printed(out.rdbuf());
  const auto now = [] { return ReplayProgress::Clock::now(); };
  std::vector<Played> played;
  {
    const QuietDevices quiet;
    for (const auto& unit : units) {
      played.emplace_back();
      if (!replay_unit(options, replayed.rules_dir, unit, *plugins.at(unit.plugin), outputs, now,
                       err, played.back()))
        return 1;
      if (!options.quiet)
        err << "replayed " << played.back().cycles << " cycles of unit " << unit.device_id << " in "
            << played.back().seconds << " s" << std::endl;
    }
  }
  if (options.compare)
    print_comparison(
        compare(recorded_events(options, played), outputs.replayed.events(), last_cycles(played)),
        options.json, printed);
  else
    print_events(outputs.replayed.events(), options.json, printed);
  return 0;
}

}  // namespace

namespace {

std::string unknown_option(const std::string& given) {
  if (given.rfind("-", 0) == 0 && given != "-")
    return given.substr(0, given.find('=')) + ": unknown option of replay";
  return "\"" + given + "\": replay takes one history";
}
const cli::Wording kWording{unknown_option, cli::option_needs_value, cli::option_takes_no_value};

const char kHead[] = R"(Usage: kivrel-host replay HISTORY [OPTIONS]

Plays the blocks a history file holds back through the device, as fast as
the machine allows: each cycle's reads are answered from the block recorded
in that cycle, and the device's clock stands at the block's time. Prints the
alarm changes and analog reports the replay produced, or with --compare how
they differ from the recorded ones. A change of the rule file or of the
configuration's "hostSetting" shows what it would have raised.

)";

const char kTail[] = R"(
Progress is shown on standard error every few seconds. Exit status: 0 done,
1 an output could not be written, 2 bad options or a history that cannot be
replayed (the message names the file and the row).
)";

// The options of replay and the parser that fills them.
struct ReplayCommandLine {
  ReplayOptions options;
  std::set<std::string> given;
  bool help = false;
  CLI::App app;
  ReplayCommandLine() {
    options.run.log_threshold = log::Level::Error;
    cli::prepare(app, kHead, {{"options", ""}}, kTail);
    for (const ReplayFlag& flag : kReplayFlags) declare(flag);
    cli::add_flag(app, "options", "-h,--help", "show this help", [this] {
      help = true;
      throw CLI::Success();
    });
    app.add_option("HISTORY", options.file)->group("file");
  }

  void declare(const ReplayFlag& flag) {
    const auto set = [this, &flag](const std::string& value) {
      if (!given.insert(flag.name).second) refuse_option(flag.name, "given twice");
      flag.set(options, value);
    };
    if (*flag.value_name == '\0')
      cli::add_flag(app, "options", flag.name, flag.help, [set] { set(""); });
    else
      cli::add(app, "options", flag.name, flag.value_name, flag.help, set);
  }

  // Throws StartupError naming the offending argument.
  void Parse(const std::vector<std::string>& args) {
    try {
      cli::parse(app, args, kWording);
    } catch (const std::invalid_argument& error) {
      throw StartupError(error.what());
    }
    if (!help) check_options(options, given);
  }
};

}  // namespace

ReplayOptions parse_replay(const std::vector<std::string>& args) {
  ReplayCommandLine line;
  line.Parse(args);
  return line.options;
}

int run_replay(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    ReplayCommandLine line;
    line.Parse(args);
    if (line.help) {
      out << replay_help_text();
      return 0;
    }
    return replay(line.options, out, err);
  } catch (const std::exception& error) {
    log::error(std::string("kivrel-host: ") + error.what());
    return kStartupFailure;
  }
}

std::string replay_help_text() { return ReplayCommandLine().app.help(); }

}  // namespace controller
