#include "simulator/options.h"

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

long parse_whole(const std::string& option, const std::string& text, long low, long high) {
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || number < low || number > high)
    throw std::invalid_argument(option + " takes a whole number from " + std::to_string(low) +
                                " to " + std::to_string(high) + ", not \"" + text + "\"");
  return number;
}

void set_address(const std::string& option, Listen listen, Options& options,
                 const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw std::invalid_argument(option + " takes HOST:PORT, not \"" + text + "\"");
  options.listen = listen;
  options.tcp_host = text.substr(0, colon);
  options.tcp_port =
      std::to_string(parse_whole(option + "'s port", text.substr(colon + 1), 0, 65535));
}

void set_parity(Options& options, const std::string& text) {
  if (text != "N" && text != "E" && text != "O")
    throw std::invalid_argument("--parity takes N, E or O, not \"" + text + "\"");
  options.line.parity = text[0];
}

using Setter = std::function<void(Options&, const std::string&)>;

struct OptionRule {
  const char* name;
  bool takes_value;
  Setter set;
};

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
Setter fault_option(FaultSetter set) {
  return [set](Options& o, const std::string& text) {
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

Setter rate_option(const char* name, double FaultSettings::*member) {
  return fault_option([name, member](FaultSettings& f, const std::string& v) {
    f.*member = parse_number(name, v, 0, 1);
  });
}

const OptionRule kOptions[] = {
    {"--help", false, [](Options& o, const std::string&) { o.help = true; }},
    {"--version", false, [](Options& o, const std::string&) { o.version = true; }},
    {"--tcp", true,
     [](Options& o, const std::string& v) { set_address("--tcp", Listen::Tcp, o, v); }},
    {"--rtu-tcp", true,
     [](Options& o, const std::string& v) { set_address("--rtu-tcp", Listen::RtuTcp, o, v); }},
    {"--rtu", true,
     [](Options& o, const std::string& v) { o.listen = Listen::Rtu, o.rtu_device = v; }},
    {"--pty", false, [](Options& o, const std::string&) { o.listen = Listen::Pty; }},
    {"--baud", true,
     [](Options& o, const std::string& v) { o.line.baud = parse_whole("--baud", v, 50, 4000000); }},
    {"--parity", true, set_parity},
    {"--data-bits", true,
     [](Options& o, const std::string& v) {
       o.line.data_bits = static_cast<int>(parse_whole("--data-bits", v, 5, 8));
     }},
    {"--stop-bits", true,
     [](Options& o, const std::string& v) {
       o.line.stop_bits = static_cast<int>(parse_whole("--stop-bits", v, 1, 2));
     }},
    // clang-format off
    {"--slave", true, [](Options& o, const std::string& v) { o.slaves = parse_slaves("--slave", v); }},
    {"--set", true, [](Options& o, const std::string& v) { o.pins.push_back(parse_point_value(v)); }},
    // clang-format on
    {"--answer-write", true,
     [](Options& o, const std::string& v) {
       const PointValue answer = parse_point_value(v);
       if (answer.point.space != Space::Register)
         throw std::invalid_argument("--answer-write takes a register, not \"" + v + "\"");
       o.write_answers.push_back(answer);
     }},
    {"--scenario", true, [](Options& o, const std::string& v) { o.scenario_file = v; }},
    {"--marked-values", false, [](Options& o, const std::string&) { o.marked_values = true; }},
    {"--drop-rate", true, rate_option("--drop-rate", &FaultSettings::drop_rate)},
    {"--exception-rate", true, rate_option("--exception-rate", &FaultSettings::exception_rate)},
    {"--corrupt-rate", true, rate_option("--corrupt-rate", &FaultSettings::corrupt_rate)},
    {"--late-rate", true, rate_option("--late-rate", &FaultSettings::late_rate)},
    {"--foreign-rate", true, rate_option("--foreign-rate", &FaultSettings::foreign_rate)},
    {"--echo", false, [](Options& o, const std::string&) { o.echo = true; }},
    {"--late-every", true, fault_option([](FaultSettings& f, const std::string& v) {
       f.late_every = parse_whole("--late-every", v, 1, 1000000000);
     })},
    {"--delay-ms", true, fault_option([](FaultSettings& f, const std::string& v) {
       f.delay_ms = static_cast<int>(parse_whole("--delay-ms", v, 0, 600000));
     })},
    {"--late-ms", true, fault_option([](FaultSettings& f, const std::string& v) {
       f.late_ms = static_cast<int>(parse_whole("--late-ms", v, 1, 600000));
     })},
    {"--silent-after", true, fault_option([](FaultSettings& f, const std::string& v) {
       f.silent_after = parse_whole("--silent-after", v, 1, 1000000000);
     })},
    {"--silent-for", true, fault_option([](FaultSettings& f, const std::string& v) {
       f.silent_for_s = parse_number("--silent-for", v, 0, 86400);
     })},
    {"--line-speed", true,
     [](Options& o, const std::string& v) {
       o.line_speed = parse_whole("--line-speed", v, 50, 4000000);
     }},
    {"--seed", true, fault_option([](FaultSettings& f, const std::string& v) {
       f.seed = static_cast<std::uint32_t>(parse_whole("--seed", v, 0, 4294967295L));
     })},
};

// The short spellings of the usual options.
const char* long_name(const std::string& name) {
  if (name == "-h") return "--help";
  if (name == "-V") return "--version";
  return name.c_str();
}

const OptionRule& rule_of(const std::string& given) {
  const std::string name = long_name(given);
  for (const auto& rule : kOptions)
    if (name == rule.name) return rule;
  throw std::invalid_argument("unknown option \"" + name + "\" (see --help)");
}

bool is_listed(const std::vector<int>& slaves, int slave) {
  for (const int listed : slaves)
    if (listed == slave) return true;
  return false;
}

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
    if ((faults.silent_after > 0) != (faults.silent_for_s > 0))
      throw std::invalid_argument("--silent-after and --silent-for go together");
    if (faults.late_every > 0 && faults.late_ms == 0)
      throw std::invalid_argument("--late-every and --late-ms go together");
    if ((faults.late_rate > 0) != (faults.late_ms > 0) && faults.late_every == 0)
      throw std::invalid_argument("--late-rate and --late-ms go together");
  }
}

void check_combination(const Options& options, int line_choices) {
  if (line_choices > 1)
    throw std::invalid_argument("choose one of --tcp, --rtu, --pty and --rtu-tcp");
  if (options.echo && options.listen == Listen::Tcp)
    throw std::invalid_argument("--echo needs RTU frames (--rtu, --pty or --rtu-tcp)");
  check_faults(options);
}

}  // namespace

FaultSettings faults_for(const Options& options, int slave) {
  FaultSettings settings;
  for (const auto& rule : options.fault_rules)
    if (rule.slaves.empty() || is_listed(rule.slaves, slave)) rule.apply(settings);
  settings.seed += static_cast<std::uint32_t>(slave - 1);
  return settings;
}

Options parse_options(int argc, char** argv) {
  Options options;
  int line_choices = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const OptionRule& rule = rule_of(name);
    if (rule.takes_value && i + 1 == argc) throw std::invalid_argument(name + " needs a value");
    rule.set(options, rule.takes_value ? argv[++i] : "");
    if (name == "--tcp" || name == "--rtu" || name == "--pty" || name == "--rtu-tcp")
      ++line_choices;
  }
  if (!options.help && !options.version) check_combination(options, line_choices);
  return options;
}

std::string help_text() {
  return R"(Usage: kivrel-sim [OPTIONS]

A simulated precision air-conditioning unit: a Modbus server with exactly the
bits (coils, function 1) and holding registers (functions 3, 6 and 16) of the
24 blocks the kivrel device polls. Any other address, also a request that runs
partly outside them, is refused with ILLEGAL DATA ADDRESS.

The first line on standard output says where the unit listens (HOST:PORT or
the serial device); the unit's own news goes to standard error.

Where it listens (one of; default --pty):
  --tcp HOST:PORT       Modbus TCP; port 0 picks a free port
  --rtu DEVICE          Modbus RTU on a serial device, with
    --baud N            line speed (default 9600)
    --parity N|E|O      parity (default N)
    --data-bits N       5 to 8 (default 8)
    --stop-bits N       1 or 2 (default 1)
  --pty                 Modbus RTU on a new pseudo-terminal pair; the device
                        to open is the first line on standard output
  --rtu-tcp HOST:PORT   RTU frames over TCP, as a serial device server in raw
                        mode passes them on from its line; port 0 picks a
                        free port; a new connection replaces the one before
  --slave N[,N...]      the units on the line, each with its own state, by
                        address (1 to 247, default 1); on a serial line frames
                        for other addresses pass by unanswered; over TCP one
                        unit answers any unit id, several answer their own
                        and refuse others (GATEWAY TARGET DEVICE FAILED TO
                        RESPOND)

The unit runs by itself: measurements move slowly around their set points,
run times grow while it is on. Register 3509 switches it on (1) and off (0);
bit 8001, the operating mode (register 8001) and the compressors follow.
Registers 3502 and 3504 (supply-air temperature and humidity set points, in
tenths) move the measurements, which follow within a minute or so.
  --set bit:N=V         pin a bit (0 or 1) or a register (-32768..65535,
  --set reg:N=V         0x... allowed): the unit no longer moves it, a write
                        still does (repeatable)
  --answer-write reg:N=V
                        a write to register N is taken as V, and the reply
                        says V: a unit that answers otherwise (repeatable)
  --scenario FILE       a JSON timeline of changes; see examples/scenarios/

  --marked-values       every register holds its own address and every bit
                        the parity of its address's one bits, and nothing
                        moves them: a reply read into the wrong place shows

Faults on demand, for every unit, or with @N[,N...] after the value for
those units only (--drop-rate 1@2: unit 2 is dead):
  --drop-rate P         share of requests lost without reply (0..1)
  --exception-rate P    share answered with SERVER DEVICE BUSY (0..1)
  --corrupt-rate P      share answered with a bad CRC (RTU frames only)
  --foreign-rate P      share answered after a frame of another unit address,
                        as from a unit that answers late (RTU frames only)
  --late-rate P         share answered late, after ...
  --late-every N        every N-th answered request late, after ...
  --late-ms N           ... N ms more, past the master's timeout
  --delay-ms N          wait N ms before every reply
  --silent-after N      after N answered requests, stop answering ...
  --silent-for S        ... for S seconds (fractions allowed), then answer again
  --echo                the line repeats every request before its reply, as
                        a half-duplex adapter that hears itself (RTU frames)
  SIGUSR1               stops every unit answering until the next SIGUSR1
  --seed N              seed of the random faults (default 1); unit N draws
                        from seed + N - 1

Line speed:
  --line-speed BAUD     answer each request only after the time the request
                        and the reply take at BAUD on a real line (with the
                        --data-bits, --parity and --stop-bits character
                        format), each frame followed by 3.5 characters of
                        silence, above 19200 baud by 1.75 ms

  -h, --help            this text
  -V, --version         the program's version

SIGINT and SIGTERM stop the units; each then says on standard error how many
requests it had and what became of them. The exit status is 0, or 2 for a bad
command line or scenario, 1 when the line cannot be opened.
)";
}

}  // namespace sim
