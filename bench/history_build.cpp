// Builds a history of any length the way a controller writes one: simulated
// units (the simulator's own moving values) answer the controller's poller,
// the plug-in makes each cycle's block, alarm changes and checked values,
// and the history output stores them, all on a recorded clock that moves a
// cycle's interval at the end of every round, as fast as the machine allows.
// Then prints what the history takes per unit and day (every table and
// index: the file after a checkpoint) and, with --reads, how long the unit
// page and each plot span take when served over HTTP at the history's end,
// and a unit's block at a time and a replay's first minute from it, near
// the history's start and near its end.
//
// Run: build/kivrel_history_build --days D [--interval S] [--units N]
//        [--out FILE [--continue]] [--keep DAYS] [--writer] [--reads]
// --continue writes on after the last cycle of an existing --out file (with
// --keep: while the rows older than that are deleted); --days 0 with
// --continue only measures. The longest time the polling thread spent in
// the history output is printed as its longest pause; --writer puts the
// controller's writer between them, which stores on its own thread.
// The configuration is examples/kivrel.json (rule mode 1) with the sample
// rule file examples/ini/unicom/kivrel.yaml.

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/quiet_stdout.h"
#include "controller/command_line.h"
#include "controller/line/line.h"
#include "controller/log.h"
#include "controller/outputs/history_readers.h"
#include "controller/outputs/history_schema.h"
#include "controller/outputs/history_sink.h"
#include "controller/outputs/status_board.h"
#include "controller/outputs/writer.h"
#include "controller/plugin_library.h"
#include "controller/poller/command_queue.h"
#include "controller/poller/line_poller.h"
#include "controller/poller/unit.h"
#include "controller/rules_directory.h"
#include "controller/sqlite/database.h"
#include "controller/unit_config.h"
#include "controller/web/history_plots.h"
#include "controller/web/web_server.h"
#include "simulator/unit_model.h"
#include "simulator/unit_store.h"

namespace {

using boost::posix_time::minutes;
using controller::LocalTime;
using Steady = std::chrono::steady_clock;

struct Options {
  double days = 1;
  long interval_seconds = 1;
  unsigned units = 1;
  std::string out;
  std::optional<double> keep_days;
  bool reads = false;
  bool resume = false;  // --continue
  bool writer = false;  // --writer
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "kivrel_history_build: " << why
            << "\nusage: kivrel_history_build --days D [--interval S] [--units N]"
               " [--out FILE [--continue]] [--keep DAYS] [--writer] [--reads]\n";
  std::exit(2);
}

Options options_of(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--reads" || flag == "--continue" || flag == "--writer") {
      (flag == "--reads"    ? options.reads
       : flag == "--writer" ? options.writer
                            : options.resume) = true;
      continue;
    }
    if (i + 1 >= argc) usage(flag + " needs a value");
    const std::string value = argv[++i];
    try {
      if (flag == "--days")
        options.days = std::stod(value);
      else if (flag == "--interval")
        options.interval_seconds = std::stol(value);
      else if (flag == "--units")
        options.units = static_cast<unsigned>(std::stoul(value));
      else if (flag == "--out")
        options.out = value;
      else if (flag == "--keep")
        options.keep_days = std::stod(value);
      else
        usage("unknown option " + flag);
    } catch (const std::logic_error&) {
      usage(flag + ": \"" + value + "\" is not a number");
    }
  }
  if (options.days < 0 || (options.days == 0 && !options.resume) || options.interval_seconds < 1 ||
      options.units < 1)
    usage("--days, --interval and --units must be positive");
  if (options.resume && options.out.empty()) usage("--continue needs --out FILE");
  return options;
}

// One simulated unit per slave address, each its own store and model, as
// kivrel-sim --slave 1,2,... serves them.
struct SimulatedUnit {
  sim::UnitStore store;
  sim::UnitModel model{store};
};

// A line to the simulated units: each read is answered from the unit's
// values at the recorded clock's time.
class SimulatedLine : public controller::Line {
 public:
  explicit SimulatedLine(unsigned units) {
    for (unsigned i = 0; i < units; ++i) units_.push_back(std::make_unique<SimulatedUnit>());
  }
  void Advance(double seconds) {
    for (auto& unit : units_) unit->model.advance(seconds);
  }

  const std::string& name() const override { return name_; }
  bool connected() const override { return true; }
  bool Connect(double, std::string&) override { return true; }
  void Close() override {}
  void Perform(const controller::Request& request, int slave, double,
               controller::Reply& reply) override {
    const sim::UnitStore& store = units_.at(static_cast<std::size_t>(slave - 1))->store;
    if (!controller::is_read(request.function)) {
      reply.outcome = controller::Outcome::Refused;
      reply.failure = controller::Failure::NotSent;
      reply.reason = "not sent: the benchmark takes no writes";
      return;
    }
    const bool bits = request.function == controller::Function::ReadCoils;
    for (int i = 0; i < request.count; ++i) {
      const int address = request.address + i;
      if (bits)
        reply.bits[static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(store.value(sim::Space::Bit, address));
      else
        reply.words[static_cast<std::size_t>(i)] = store.value(sim::Space::Register, address);
    }
    reply.outcome = controller::Outcome::Answered;
    reply.failure = controller::Failure::None;
    reply.reason.clear();
  }

 private:
  std::string name_ = "simulated";
  std::vector<std::unique_ptr<SimulatedUnit>> units_;
};

// The recorded clock: it stands still while a round runs and moves one
// interval when the round's last unit has ended its cycle; a line on
// standard error every few seconds says how far it has come.
class RecordedClock : public controller::Sink, public controller::PollClock {
 public:
  RecordedClock(const LocalTime& start, const Options& options, SimulatedLine& line,
                controller::StopFlag& stop)
      : start_(start),
        now_(start),
        options_(options),
        line_(line),
        stop_(stop),
        rounds_(std::llround(options.days * 86400 / static_cast<double>(options.interval_seconds))),
        next_report_(Steady::now() + std::chrono::seconds(5)) {}

  LocalTime Recorded() const { return now_; }
  long long rounds() const { return rounds_; }

  void OnCycleCompleted(const controller::CycleCompleted& event) override {
    Ended(event.device_id);
  }
  void OnCycleFailed(const controller::CycleFailed& event) override { Ended(event.device_id); }

  Clock::time_point Now() override { return Clock::now(); }
  bool SleepUntil(Clock::time_point) override { return stop_.requested(); }

 private:
  void Ended(unsigned device_id) {
    if (device_id != options_.units) return;
    ++round_;
    now_ += boost::posix_time::seconds(options_.interval_seconds);
    line_.Advance(static_cast<double>((now_ - start_).total_seconds()));
    if (round_ >= rounds_) stop_.Request();
    if (Steady::now() >= next_report_) {
      next_report_ = Steady::now() + std::chrono::seconds(5);
      std::fprintf(stderr, "  %.1f of %.1f days written\n",
                   static_cast<double>(round_) * options_.interval_seconds / 86400, options_.days);
    }
  }

  LocalTime start_;
  LocalTime now_;
  const Options& options_;
  SimulatedLine& line_;
  controller::StopFlag& stop_;
  long long rounds_;
  long long round_ = 0;
  Steady::time_point next_report_;
};

// The history output, with the longest time a polling thread spent in it.
class TimedHistory : public controller::Sink {
 public:
  explicit TimedHistory(controller::Sink& history) : history_(history) {}
  // The longest pauses, longest first, and how many lasted over 10 ms.
  std::string Report() {
    std::sort(pauses_.begin(), pauses_.end(), std::greater<>());
    std::string report = "longest pauses of the polling thread in the history output (ms):";
    for (std::size_t i = 0; i < std::min<std::size_t>(5, pauses_.size()); ++i)
      report += " " + std::to_string(pauses_[i]);
    const auto over =
        std::count_if(pauses_.begin(), pauses_.end(), [](double ms) { return ms > 10; });
    return report + "; " + std::to_string(over) + " of " + std::to_string(pauses_.size()) +
           " calls over 10 ms, mean " +
           std::to_string(pauses_.empty() ? 0 : total_ms_ / static_cast<double>(pauses_.size()));
  }

  void OnCycleCompleted(const controller::CycleCompleted& e) override {
    Timed([&] { history_.OnCycleCompleted(e); });
  }
  void OnCycleFailed(const controller::CycleFailed& e) override {
    Timed([&] { history_.OnCycleFailed(e); });
  }
  void OnAlarmChanged(const controller::AlarmChanged& e) override {
    Timed([&] { history_.OnAlarmChanged(e); });
  }
  void OnAnalogReported(const controller::AnalogReported& e) override {
    Timed([&] { history_.OnAnalogReported(e); });
  }
  void OnCommunicationChanged(const controller::CommunicationChanged& e) override {
    Timed([&] { history_.OnCommunicationChanged(e); });
  }
  void OnCommandCompleted(const controller::CommandCompleted& e) override {
    Timed([&] { history_.OnCommandCompleted(e); });
  }

 private:
  template <typename Call>
  void Timed(Call&& call) {
    const auto started = Steady::now();
    call();
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - started).count();
    pauses_.push_back(ms);
    total_ms_ += ms;
  }
  controller::Sink& history_;
  std::vector<double> pauses_;
  double total_ms_ = 0;
};

// The time after the last cycle an existing history holds.
LocalTime end_of(const std::string& path, long interval_seconds) {
  controller::sqlite::Database db(path, controller::sqlite::Database::Access::kRead);
  const long long last = db.Number("SELECT max(time) FROM cycles", -1);
  if (last < 0) throw std::runtime_error(path + " holds no cycles");
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
         boost::posix_time::seconds(last + interval_seconds);
}

void build(const Options& options, const std::string& path, const LocalTime& start,
           LocalTime& end) {
  controller::RunOptions run;
  run.config = KIVREL_EXAMPLES_DIR "/kivrel.json";
  run.rules_dir = KIVREL_EXAMPLES_DIR;
  controller::RunUnits listed = controller::run_units_of(run, KIVREL_PLUGIN_PATH);
  const controller::PluginLibrary plugin(KIVREL_PLUGIN_PATH);
  SimulatedLine line(options.units);
  controller::StopFlag stop;
  RecordedClock clock(start, options, line, stop);
  controller::HistorySink history(options.writer ? controller::HistorySink::Storing::ByTheWriter
                                                 : controller::HistorySink::Storing::AtEachCycle);
  history.Open(path, {60, options.keep_days});
  end = start;
  if (options.days == 0) return;
  std::vector<unsigned> ids;
  for (unsigned id = 1; id <= options.units; ++id) ids.push_back(id);
  // With --writer the controller's writer stores the history on its own
  // thread, as a controller runs it; else the polling thread stores each cycle.
  controller::Sinks delivered;
  std::optional<controller::Writer> writer;
  controller::Sink* output = &history;
  if (options.writer) {
    controller::WriterSettings settings;
    settings.round_seconds = static_cast<double>(options.interval_seconds);
    settings.wait_for_room = true;
    output = &writer.emplace(ids, settings, &history, delivered,
                             std::vector<controller::QueuedFile*>{}, [](const std::string&) {});
    writer->Start();
  }
  TimedHistory timed(*output);
  controller::Sinks sinks;
  sinks.Add(timed);
  sinks.Add(clock);
  std::vector<std::unique_ptr<controller::Unit>> units;
  std::vector<controller::Unit*> polled;
  const bench::QuietStdout quiet;
  {
    const controller::RulesDirectory rules(run.rules_dir);
    for (unsigned id = 1; id <= options.units; ++id) {
      controller::UnitConfig config = listed.units.front();
      config.device_id = id;
      config.slave = static_cast<int>(id);
      units.push_back(std::make_unique<controller::Unit>(config, plugin, nullptr, false, sinks));
      units.back()->services().UseClock([&clock] { return clock.Recorded(); });
      units.back()->Initialise();
      polled.push_back(units.back().get());
    }
  }
  controller::PollSettings settings;
  settings.interval_seconds = 0;
  controller::CommandQueue commands(ids);
  controller::LinePoller poller(line, polled, settings, sinks, commands, stop, clock);
  poller.Run();
  const bool written = !writer || writer->Stop();
  if (poller.failed() || !written) throw std::runtime_error("the history could not be written");
  end = clock.Recorded();
  std::printf("%s\n", timed.Report().c_str());
}

double megabytes(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return static_cast<double>(info.st_size) / 1e6;
}

// The median of five runs' times in milliseconds, after one to warm up.
template <typename Run>
double median_ms(Run&& run) {
  std::vector<double> times;
  for (int i = 0; i < 6; ++i) {
    const auto started = Steady::now();
    run();
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - started).count();
    if (i > 0) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double request_ms(httplib::Client& client, const std::string& target) {
  return median_ms([&] {
    const auto response = client.Get(target);
    if (!response || response->status != 200) throw std::runtime_error(target + ": no page");
  });
}

// Unit 1's block at a time, on its own and as a replay's first minute from
// it starts, read from the file as kivrel-host history and replay read it.
void measure_block_reads(const std::string& path, const char* name, const LocalTime& at) {
  const double block_ms = median_ms([&] {
    if (!controller::stored_block(path, 1, at)) throw std::runtime_error("no block at a time");
  });
  std::printf("%-28s %10.2f\n", (std::string("block, ") + name).c_str(), block_ms);
  const controller::HistoryRange range{1u, controller::history::time_text(at),
                                       controller::history::time_text(at + minutes(1))};
  const double replay_ms = median_ms([&] {
    controller::HistoryBlocks blocks(path, range);
    if (blocks.Units().empty() || blocks.Count() == 0)
      throw std::runtime_error("no blocks in a minute");
    for (controller::ReadBlock read; blocks.Next(read);) {
    }
  });
  std::printf("%-28s %10.2f\n", (std::string("replay minute, ") + name).c_str(), replay_ms);
}

void measure_reads(const std::string& path, const LocalTime& end) {
  LocalTime start;
  {
    controller::sqlite::Database db(path, controller::sqlite::Database::Access::kRead);
    start =
        controller::history::time_of(db.Number("SELECT min(time) FROM cycles"
                                               " WHERE device_id = 1 AND length IS NOT NULL"));
  }
  controller::StatusBoard board({1}, end, true);
  controller::web::WebServer server(board, {}, path, [end] { return end; });
  std::string url = server.url();
  if (!url.empty() && url.back() == '/') url.pop_back();
  httplib::Client client(url);
  std::printf("%-28s %10s\n", "request", "ms");
  std::printf("%-28s %10.2f\n", "/unit/1", request_ms(client, "/unit/1"));
  for (const auto& span : controller::web::kPlotSpans) {
    const std::string target = std::string("/unit/1/plots?span=") + span.name;
    std::printf("%-28s %10.2f\n", target.c_str(), request_ms(client, target));
  }
  // Half an hour on: within a keyframe interval of the start, as far from
  // its keyframe as a read goes with the default interval.
  measure_block_reads(path, "at the start", start + minutes(30));
  measure_block_reads(path, "at the end", end - minutes(30));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = options_of(argc, argv);
  // A cycle's lines would cost more than the cycle.
  controller::log::set_threshold(controller::log::Level::Warning);
  std::string folder;
  std::string path = options.out;
  if (path.empty()) {
    char name[] = "/tmp/kivrel-history-build-XXXXXX";
    folder = mkdtemp(name);
    path = folder + "/history.db";
  }
  LocalTime end;
  try {
    if (!options.resume) std::filesystem::remove(path);
    const LocalTime start = options.resume
                                ? end_of(path, options.interval_seconds)
                                : boost::posix_time::time_from_string("2026-01-01 00:00:00");
    std::fprintf(stderr, "writing %.1f days of %u unit(s) at %ld s into %s\n", options.days,
                 options.units, options.interval_seconds, path.c_str());
    const auto started = Steady::now();
    build(options, path, start, end);
    const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
    {
      controller::sqlite::Database db(path, controller::sqlite::Database::Access::kWrite);
      db.Execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const double mb = megabytes(path);
    const double unit_days = options.days * options.units;
    std::printf("history of %u unit(s), %.1f days at %ld s cycles, in %.0f s\n", options.units,
                options.days, options.interval_seconds, seconds);
    if (options.resume)
      std::printf("file after checkpoint: %.2f MB\n", mb);
    else
      std::printf("file after checkpoint: %.2f MB, %.3f MB per unit and day\n", mb, mb / unit_days);
    if (options.reads) measure_reads(path, end);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivrel_history_build: %s\n", error.what());
    return 1;
  }
  if (!folder.empty()) std::filesystem::remove_all(folder);
  return 0;
}
