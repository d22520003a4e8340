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
    throw std::invalid_argument(option + " takes a number from " + std::to_string(low) +
                                " to " + std::to_string(high) + ", not \"" + text + "\"");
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

void set_tcp(Options& options, const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw std::invalid_argument("--tcp takes HOST:PORT, not \"" + text + "\"");
  options.listen = Listen::Tcp;
  options.tcp_host = text.substr(0, colon);
  options.tcp_port = std::to_string(parse_whole("--tcp's port", text.substr(colon + 1), 0, 65535));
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

const OptionRule kOptions[] = {
    {"--help", false, [](Options& o, const std::string&) { o.help = true; }},
    {"--tcp", true, set_tcp},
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
    {"--slave", true,
     [](Options& o, const std::string& v) {
       o.slave = static_cast<int>(parse_whole("--slave", v, 1, 247));
     }},
    {"--set", true, [](Options& o, const std::string& v) { o.pins.push_back(parse_point_value(v)); }},
    {"--scenario", true, [](Options& o, const std::string& v) { o.scenario_file = v; }},
    {"--drop-rate", true,
     [](Options& o, const std::string& v) { o.faults.drop_rate = parse_number("--drop-rate", v, 0, 1); }},
    {"--exception-rate", true,
     [](Options& o, const std::string& v) {
       o.faults.exception_rate = parse_number("--exception-rate", v, 0, 1);
     }},
    {"--corrupt-rate", true,
     [](Options& o, const std::string& v) {
       o.faults.corrupt_rate = parse_number("--corrupt-rate", v, 0, 1);
     }},
    {"--delay-ms", true,
     [](Options& o, const std::string& v) {
       o.faults.delay_ms = static_cast<int>(parse_whole("--delay-ms", v, 0, 600000));
     }},
    {"--silent-after", true,
     [](Options& o, const std::string& v) {
       o.faults.silent_after = parse_whole("--silent-after", v, 1, 1000000000);
     }},
    {"--silent-for", true,
     [](Options& o, const std::string& v) {
       o.faults.silent_for_s = parse_number("--silent-for", v, 0, 86400);
     }},
    {"--line-speed", true,
     [](Options& o, const std::string& v) { o.line_speed = parse_whole("--line-speed", v, 50, 4000000); }},
    {"--seed", true,
     [](Options& o, const std::string& v) {
       o.faults.seed = static_cast<std::uint32_t>(parse_whole("--seed", v, 0, 4294967295L));
     }},
};

const OptionRule& rule_of(const std::string& name) {
  for (const auto& rule : kOptions)
    if (name == rule.name) return rule;
  throw std::invalid_argument("unknown option \"" + name + "\" (see --help)");
}

void check_combination(const Options& options, int line_choices) {
  if (line_choices > 1) throw std::invalid_argument("choose one of --tcp, --rtu and --pty");
  if (options.listen == Listen::Tcp && options.faults.corrupt_rate > 0)
    throw std::invalid_argument("--corrupt-rate needs a serial line (--rtu or --pty)");
  if ((options.faults.silent_after > 0) != (options.faults.silent_for_s > 0))
    throw std::invalid_argument("--silent-after and --silent-for go together");
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options options;
  int line_choices = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const OptionRule& rule = rule_of(name);
    if (rule.takes_value && i + 1 == argc)
      throw std::invalid_argument(name + " needs a value");
    rule.set(options, rule.takes_value ? argv[++i] : "");
    if (name == "--tcp" || name == "--rtu" || name == "--pty") ++line_choices;
  }
  if (!options.help) check_combination(options, line_choices);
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
  --slave N             unit address on a serial line, 1 to 247 (default 1)

The unit runs by itself: measurements move slowly around their set points,
run times grow while it is on. Register 3509 switches it on (1) and off (0);
bit 8001, the operating mode (register 8001) and the compressors follow.
Registers 3502 and 3504 (supply-air temperature and humidity set points, in
tenths) move the measurements, which follow within a minute or so.
  --set bit:N=V         pin a bit (0 or 1) or a register (-32768..65535,
  --set reg:N=V         0x... allowed): the unit no longer moves it, a write
                        still does (repeatable)
  --scenario FILE       a JSON timeline of changes; see examples/scenarios/

Faults on demand:
  --drop-rate P         share of requests lost without reply (0..1)
  --exception-rate P    share answered with SERVER DEVICE BUSY (0..1)
  --corrupt-rate P      share answered with a bad CRC (serial lines only)
  --delay-ms N          wait N ms before every reply
  --silent-after N      after N answered requests, stop answering ...
  --silent-for S        ... for S seconds (fractions allowed), then answer again
  SIGUSR1               stops answering until the next SIGUSR1
  --seed N              seed of the random faults (default 1)

Line speed:
  --line-speed BAUD     answer each request only after the time the request
                        and the reply take at BAUD on a real line (with the
                        --data-bits, --parity and --stop-bits character
                        format), each frame followed by 3.5 characters of
                        silence

  --help                this text

SIGINT and SIGTERM stop the unit; the exit status is 0, or 2 for a bad
command line or scenario, 1 when the line cannot be opened.
)";
}

}  // namespace sim
