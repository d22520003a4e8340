#include "simulator/options.h"

#include "cli/declared.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace sim {
namespace {

double parse_number(const std::string& option, const std::string& text, double low, double high) {
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !(number >= low && number <= high))
    throw std::invalid_argument(option + " takes a number from " + std::to_string(low) + " to " +
                                std::to_string(high) + ", not \"" + text + "\"");
  return number;
}

// Like parse_number, for whole numbers with both bounds included. Base 10 is fixed, so "010" is
// ten and "0x10" is refused at the x.
long parse_whole(const std::string& option, const std::string& text, long low, long high) {
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || number < low || number > high)
    throw std::invalid_argument(option + " takes a whole number from " + std::to_string(low) +
                                " to " + std::to_string(high) + ", not \"" + text + "\"");
  return number;
}

void set_address(const std::string& option, Options& options, const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw std::invalid_argument(option + " takes HOST:PORT, not \"" + text + "\"");
  options.tcp_host = text.substr(0, colon);
  options.tcp_port =
      std::to_string(parse_whole(option + "'s port", text.substr(colon + 1), 0, 65535));
}

void set_write_answer(Options& options, const std::string& text) {
  const PointValue answer = parse_point_value(text);
  if (answer.point.space != Space::Register)
    throw std::invalid_argument("--answer-write takes a register, not \"" + text + "\"");
  options.write_answers.push_back(answer);
}

void set_parity(Options& options, const std::string& text) {
  if (text != "N" && text != "E" && text != "O")
    throw std::invalid_argument("--parity takes N, E or O, not \"" + text + "\"");
  // The test above leaves exactly one letter, so the first character is the whole value.
  options.line.parity = text[0];
}

std::vector<int> parse_slaves(const std::string& option, const std::string& text) {
  std::vector<int> slaves;
  std::string::size_type start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const int slave =
        static_cast<int>(parse_whole(option, text.substr(start, comma - start), 1, 247));
    for (const int seen : slaves)
      if (seen == slave)
        throw std::invalid_argument(option + " names unit " + std::to_string(slave) + " twice");
    slaves.push_back(slave);
    if (comma == std::string::npos) return slaves;
    start = comma + 1;
  }
}

using FaultSetter = std::function<void(FaultSettings&, const std::string&)>;

// A fault option's value, optionally followed by @ and the units it is for.
cli::Take fault_option(Options& o, FaultSetter set) {
  return [&o, set](const std::string& text) {
    const auto at = text.find('@');
    Options::FaultRule rule;
    if (at != std::string::npos)
      rule.slaves = parse_slaves("a fault option's unit list", text.substr(at + 1));
    const std::string value = text.substr(0, at);
    FaultSettings probe;
    set(probe, value);  // throws here, at parsing, for a bad value
    rule.apply = [set, value](FaultSettings& settings) { set(settings, value); };
    o.fault_rules.push_back(std::move(rule));
  };
}

cli::Take rate_option(Options& o, const char* name, double FaultSettings::*member) {
  return fault_option(o, [name, member](FaultSettings& f, const std::string& v) {
    f.*member = parse_number(name, v, 0, 1);
  });
}

bool is_listed(const std::vector<int>& slaves, int slave) {
  for (const int listed : slaves)
    if (listed == slave) return true;
  return false;
}

// First refuses fault rules for units that are not on the line, then judges each unit by its
// merged settings. Options that belong together must therefore meet on the same unit: with --slave
// 1,2, "--silent-after 5@2 --silent-for 3" is refused, because unit 1 gets only the second.
void check_faults(const Options& options) {
  for (const auto& rule : options.fault_rules)
    for (const int slave : rule.slaves)
      if (!is_listed(options.slaves, slave))
        throw std::invalid_argument("a fault option names unit " + std::to_string(slave) +
                                    ", which --slave does not list");
  for (const int slave : options.slaves) {
    const FaultSettings faults = faults_for(options, slave);
    if (options.listen == Listen::Tcp && faults.corrupt_rate > 0)
      throw std::invalid_argument("--corrupt-rate needs RTU frames (--rtu, --pty or --rtu-tcp)");
    if (options.listen == Listen::Tcp && faults.foreign_rate > 0)
      throw std::invalid_argument("--foreign-rate needs RTU frames (--rtu, --pty or --rtu-tcp)");
    // Comparing the two conditions with != is true when exactly one of them holds.
    if ((faults.silent_after > 0) != (faults.silent_for_s > 0))
      throw std::invalid_argument("--silent-after and --silent-for go together");
    if (faults.late_every > 0 && faults.late_ms == 0)
      throw std::invalid_argument("--late-every and --late-ms go together");
    // --late-every already gives late_ms a use, so late_rate may then stay 0. Without it,
    // late_rate and late_ms must be both set or both unset.
    if ((faults.late_rate > 0) != (faults.late_ms > 0) && faults.late_every == 0)
      throw std::invalid_argument("--late-rate and --late-ms go together");
  }
}

// line_choices counts occurrences, not different options, so "--pty --pty" is refused as well.
void check_combination(const Options& options, int line_choices) {
  if (line_choices > 1)
    throw std::invalid_argument("choose one of --tcp, --rtu, --pty and --rtu-tcp");
  if (options.echo && options.listen == Listen::Tcp)
    throw std::invalid_argument("--echo needs RTU frames (--rtu, --pty or --rtu-tcp)");
  check_faults(options);
}

std::string unknown_option(const std::string& given) {
  return "unknown option \"" + given + "\" (see --help)";
}
std::string needs_value(const std::string& option) { return option + " needs a value"; }
std::string takes_no_value(const std::string& option) { return option + " takes no value"; }
const cli::Wording kWording{unknown_option, needs_value, takes_no_value};

const char kHead[] = R"(Usage: kivrel-sim [OPTIONS]

A simulated precision air-conditioning unit: a Modbus server with exactly the
bits (coils, function 1) and holding registers (functions 3, 6 and 16) of the
24 blocks the kivrel device polls. Any other address, also a request that runs
partly outside them, is refused with ILLEGAL DATA ADDRESS.

The first line on standard output says where the unit listens (HOST:PORT or
the serial device); the unit's own news goes to standard error.
)";

const char kTail[] = R"(
SIGINT and SIGTERM stop the units; each then says on standard error how many
requests it had and what became of them. The exit status is 0, or 2 for a bad
command line or scenario, 1 when the line cannot be opened.
)";

const char kLineText[] = "\nWhere it listens (one of; default --pty):\n";
const char kValuesText[] = R"(
The unit runs by itself: measurements move slowly around their set points,
run times grow while it is on. Register 3509 switches it on (1) and off (0);
bit 8001, the operating mode (register 8001) and the compressors follow.
Registers 3502 and 3504 (supply-air temperature and humidity set points, in
tenths) move the measurements, which follow within a minute or so.
)";
const char kFaultsText[] = R"(
Faults on demand, for every unit, or with @N[,N...] after the value for
those units only (--drop-rate 1@2: unit 2 is dead); SIGUSR1 stops every unit
answering until the next SIGUSR1:
)";
const char kSpeedText[] = "\nLine speed:\n";
const char kUsualText[] = "\n";

// Every option of kivrel-sim, in the order of its help.
void declare(CLI::App& app, Options& o, int& line_choices) {
  using cli::add;
  using cli::add_flag;
  const auto line = [&o, &line_choices](Listen listen) {
    ++line_choices;
    o.listen = listen;
  };
  add(app, "line", "--tcp", "HOST:PORT", "Modbus TCP; port 0 picks a free port",
      [&o, line](const std::string& v) { line(Listen::Tcp), set_address("--tcp", o, v); });
  add(app, "line", "--rtu", "DEVICE",
      "Modbus RTU on a serial device, with --baud, --parity, --data-bits and --stop-bits",
      [&o, line](const std::string& v) { line(Listen::Rtu), o.rtu_device = v; });
  add(app, "line", "--baud", "N", "line speed (default 9600)",
      [&o](const std::string& v) { o.line.baud = parse_whole("--baud", v, 50, 4000000); });
  add(app, "line", "--parity", "N|E|O", "parity (default N)",
      [&o](const std::string& v) { set_parity(o, v); });
  add(app, "line", "--data-bits", "N", "5 to 8 (default 8)", [&o](const std::string& v) {
    o.line.data_bits = static_cast<int>(parse_whole("--data-bits", v, 5, 8));
  });
  add(app, "line", "--stop-bits", "N", "1 or 2 (default 1)", [&o](const std::string& v) {
    o.line.stop_bits = static_cast<int>(parse_whole("--stop-bits", v, 1, 2));
  });
  add_flag(app, "line", "--pty",
           "Modbus RTU on a new pseudo-terminal pair; the device to open is the first line on "
           "standard output",
           [line] { line(Listen::Pty); });
  add(app, "line", "--rtu-tcp", "HOST:PORT",
      "RTU frames over TCP, as a serial device server in raw mode passes them on from its line; "
      "port 0 picks a free port; a new connection replaces the one before",
      [&o, line](const std::string& v) { line(Listen::RtuTcp), set_address("--rtu-tcp", o, v); });
  add(app, "line", "--slave", "N[,N...]",
      "the units on the line, each with its own state, by address (1 to 247, default 1); on a "
      "serial line frames for other addresses pass by unanswered; over TCP one unit answers any "
      "unit id, several answer their own and refuse others (GATEWAY TARGET DEVICE FAILED "
      "TO RESPOND)",
      [&o](const std::string& v) { o.slaves = parse_slaves("--slave", v); });

  add(app, "values", "--set", "bit:N=V|reg:N=V",
      "pin a bit (0 or 1) or a register (-32768..65535, 0x... allowed): the unit no longer moves "
      "it, a write still does (repeatable)",
      [&o](const std::string& v) { o.pins.push_back(parse_point_value(v)); });
  add(app, "values", "--answer-write", "reg:N=V",
      "a write to register N is taken as V, and the reply says V: a unit that answers otherwise "
      "(repeatable)",
      [&o](const std::string& v) { set_write_answer(o, v); });
  add(app, "values", "--scenario", "FILE", "a JSON timeline of changes; see examples/scenarios/",
      [&o](const std::string& v) { o.scenario_file = v; });
  add_flag(app, "values", "--marked-values",
           "every register holds its own address and every bit the parity of its address's one "
           "bits, and nothing moves them: a reply read into the wrong place shows",
           [&o] { o.marked_values = true; });

  add(app, "faults", "--drop-rate", "P", "share of requests lost without reply (0..1)",
      rate_option(o, "--drop-rate", &FaultSettings::drop_rate));
  add(app, "faults", "--exception-rate", "P", "share answered with SERVER DEVICE BUSY (0..1)",
      rate_option(o, "--exception-rate", &FaultSettings::exception_rate));
  add(app, "faults", "--corrupt-rate", "P", "share answered with a bad CRC (RTU frames only)",
      rate_option(o, "--corrupt-rate", &FaultSettings::corrupt_rate));
  add(app, "faults", "--foreign-rate", "P",
      "share answered after a frame of another unit address, as from a unit that answers late "
      "(RTU frames only)",
      rate_option(o, "--foreign-rate", &FaultSettings::foreign_rate));
  add(app, "faults", "--late-rate", "P", "share answered late, after ...",
      rate_option(o, "--late-rate", &FaultSettings::late_rate));
  add(app, "faults", "--late-every", "N", "every N-th answered request late, after ...",
      fault_option(o, [](FaultSettings& f, const std::string& v) {
        f.late_every = parse_whole("--late-every", v, 1, 1000000000);
      }));
  add(app, "faults", "--late-ms", "N", "... N ms more, past the master's timeout",
      fault_option(o, [](FaultSettings& f, const std::string& v) {
        f.late_ms = static_cast<int>(parse_whole("--late-ms", v, 1, 600000));
      }));
  add(app, "faults", "--delay-ms", "N", "wait N ms before every reply",
      fault_option(o, [](FaultSettings& f, const std::string& v) {
        f.delay_ms = static_cast<int>(parse_whole("--delay-ms", v, 0, 600000));
      }));
  add(app, "faults", "--silent-after", "N", "after N answered requests, stop answering ...",
      fault_option(o, [](FaultSettings& f, const std::string& v) {
        f.silent_after = parse_whole("--silent-after", v, 1, 1000000000);
      }));
  add(app, "faults", "--silent-for", "S",
      "... for S seconds (fractions allowed), then answer again",
      fault_option(o, [](FaultSettings& f, const std::string& v) {
        f.silent_for_s = parse_number("--silent-for", v, 0, 86400);
      }));
  add_flag(app, "faults", "--echo",
           "the line repeats every request before its reply, as a half-duplex adapter that hears "
           "itself (RTU frames)",
           [&o] { o.echo = true; });
  add(app, "faults", "--seed", "N",
      "seed of the random faults (default 1); unit N draws from seed + N - 1",
      fault_option(o, [](FaultSettings& f, const std::string& v) {
        f.seed = static_cast<std::uint32_t>(parse_whole("--seed", v, 0, 4294967295L));
      }));

  add(app, "speed", "--line-speed", "BAUD",
      "answer each request only after the time the request and the reply take at BAUD on a real "
      "line (with the --data-bits, --parity and --stop-bits character format), each frame "
      "followed by 3.5 characters of silence, above 19200 baud by 1.75 ms",
      [&o](const std::string& v) { o.line_speed = parse_whole("--line-speed", v, 50, 4000000); });

  add_flag(app, "usual", "-h,--help", "this text", [&o] { o.help = true; });
  add_flag(app, "usual", "-V,--version", "the program's version", [&o] { o.version = true; });
}

// The options and the parser that fills them.
struct Declared {
  Options options;
  int line_choices = 0;
  CLI::App app;
  Declared() {
    cli::prepare(app, kHead,
                 {{"line", kLineText},
                  {"values", kValuesText},
                  {"faults", kFaultsText},
                  {"speed", kSpeedText},
                  {"usual", kUsualText}},
                 kTail);
    declare(app, options, line_choices);
  }
};

}  // namespace

// Starts from the defaults and applies the matching rules in order, so a general rule belongs
// before its exceptions: "--drop-rate 0.1 --drop-rate 1@2" leaves unit 1 at 0.1 and unit 2 at 1,
// while the reverse order ends with 0.1 for both.
FaultSettings faults_for(const Options& options, int slave) {
  FaultSettings settings;
  for (const auto& rule : options.fault_rules)
    if (rule.slaves.empty() || is_listed(rule.slaves, slave)) rule.apply(settings);
  // Added after the rules so that a --seed counts: seed 7 gives unit 1 seed 7 and unit 3 seed 9.
  // The sum is unsigned and wraps past the 32-bit maximum.
  settings.seed += static_cast<std::uint32_t>(slave - 1);
  return settings;
}

Options parse_options(int argc, char** argv) {
  Declared declared;
  cli::parse(declared.app, argc, argv, kWording);
  const Options& options = declared.options;
  if (!options.help && !options.version) check_combination(options, declared.line_choices);
  return options;
}

std::string help_text() { return Declared().app.help(); }

}  // namespace sim
