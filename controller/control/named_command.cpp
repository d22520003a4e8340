#include "controller/control/named_command.h"

#include <json/value.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "controller/input_text.h"
#include "controller/json_line.h"
#include "controller/number_text.h"
#include "host/velk_device.h"
#include "kivrel/link/control_signals.h"

namespace controller {

namespace {

using kivrel::link::ControlSignal;
using kivrel::link::signal_by_state;
using kivrel::link::ValueRule;

enum class Form : std::uint8_t {
  Switch,    // no argument; the code's own fixed value
  SetPoint,  // one number, written through code 310 by the signal's identifier
  Words,     // REGISTER VALUE...: code 206 for one value, 210 for several
  Raw,       // CODE [PAYLOAD]
};

// The same rows serve parsing, the help text and register_write, so a change to one shows in all
// three. Words and Raw rows have 0 as signal_state, which is not looked up.
struct CommandRow {
  std::string_view name;
  std::string_view arguments;
  std::string_view what;
  Form form;
  int code;          // Switch: the code; SetPoint: 310; Words: 206
  int signal_state;  // Switch and SetPoint: the control signal written
  std::string_view unit;
};

constexpr int kSetPointByIdentifier = 310;
constexpr int kWriteOne = 206;
constexpr int kWriteSeveral = 210;

constexpr CommandRow kCommands[] = {
    {"on", "", "switch the unit on (code 100)", Form::Switch, 100, 100, ""},
    {"off", "", "switch the unit off (code 102)", Form::Switch, 102, 102, ""},
    {"supply-temp", "VALUE", "supply-air temperature set point (code 310)", Form::SetPoint,
     kSetPointByIdentifier, 106, "°C"},
    {"humidity", "VALUE", "humidity set point (code 310)", Form::SetPoint, kSetPointByIdentifier,
     110, "%RH"},
    {"write", "REGISTER VALUE...",
     "write one register (code 206), or several from REGISTER on (code 210)", Form::Words,
     kWriteOne, 0, ""},
    {"raw", "CODE [PAYLOAD]", "any code, with a PAYLOAD in one of the forms below", Form::Raw, 0, 0,
     ""},
};

// By value, not through signal_by_state's pointer: a pointer compared in a
// constant expression is not constant under the sanitizers.
constexpr bool row_matches_its_signal(const CommandRow& row) {
  for (const auto& signal : kivrel::link::kControlSignals) {
    if (signal.state != row.signal_state) continue;
    if (row.form == Form::Switch)
      return signal.rule == ValueRule::Fixed && row.code == signal.state;
    return signal.rule == ValueRule::Tenths;
  }
  return false;
}

// Because this holds at compile time, the code below follows signal_by_state's pointer for Switch
// and SetPoint rows without a null check.
constexpr bool rows_match_the_signals() {
  for (const auto& row : kCommands)
    if ((row.form == Form::Switch || row.form == Form::SetPoint) && !row_matches_its_signal(row))
      return false;
  return true;
}
static_assert(rows_match_the_signals());

// Counts the values of one write command, without the register they start at.
constexpr int kMostValues = static_cast<int>(SPModbus::kMaxWriteRegisters);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The first word of text, and the text after it without its leading blanks.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  // The text must come without leading blanks, or the first word is empty. Blanks inside the rest
  // are kept, which matters for a text: payload.
  std::size_t end = 0;
  while (end < text.size() && !is_blank(text[end])) ++end;
  return {text.substr(0, end), trimmed(text.substr(end))};
}

std::vector<std::string> words_of(std::string_view text) {
  // The command's name is among the words, so the size checks of the callers count one more than
  // the arguments.
  std::vector<std::string> words;
  while (!text.empty()) {
    const auto [word, rest] = split_word(text);
    words.emplace_back(word);
    text = rest;
  }
  return words;
}

ParsedCommand refused(std::string why) { return {std::nullopt, std::move(why)}; }

// The switch, set point and write commands pass true for writes; raw and payload commands leave it
// false.
ParsedCommand accepted(std::string text, int code, std::string payload, bool writes = false) {
  return {NamedCommand{std::move(text), code, std::move(payload), writes}, ""};
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Low byte first: 3502 is 0x0DAE and is stored as AE 0D. The callers have already held the word to
// 16 bits, so no higher byte is lost.
void append_word(std::string& bytes, long long word) {
  bytes.push_back(static_cast<char>(word & 0xff));
  bytes.push_back(static_cast<char>((word >> 8) & 0xff));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each payload form: the bytes, or nothing with `why` set.
std::optional<std::string> bytes_of_hex(std::string_view digits, std::string& why) {
  // Checked before the loop, which reads digits in pairs and would reach past the end of an odd
  // count. An empty body passes and gives no bytes.
  if (digits.size() % 2 != 0) {
    why = "hex payload needs an even number of digits";
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_digit(digits[i]);
    const int low = hex_digit(digits[i + 1]);
    if (high < 0 || low < 0) {
      why = "not a hex digit in the payload";
      return std::nullopt;
    }
    // The digits 1 and b give 1 * 16 + 11 = 27.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::optional<std::string> bytes_of_json(std::string_view text, std::string& why) {
  // Parsed only as a check; the bytes are the text as given, with its own spacing and key order.
  Json::Value ignored;
  std::string reason;
  if (!parse_json(std::string(text), ignored, reason)) {
    why = "payload is not JSON: " + reason;
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> bytes_of_words(std::string_view list, std::string& why) {
  // A trailing comma has to be caught here: after the 3502 of "3502," the list would be empty and
  // the loop would end as if it were complete.
  if (list.empty() || list.back() == ',') {
    why = "u16 payload needs words";
    return std::nullopt;
  }
  std::string bytes;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string item(list.substr(0, comma));
    const auto word = integer_from(item, 0, UINT16_MAX);
    if (!word) {
      why = quoted(item) + " is not a 16-bit word";
      return std::nullopt;
    }
    append_word(bytes, *word);
    // Without a further comma the item was the whole rest, so the list is emptied to end the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return bytes;
}

struct PayloadForm {
  std::string_view name;
  std::optional<std::string> (*bytes)(std::string_view, std::string&);
};

// The name is what stands before the colon. The text form takes its body unchanged and cannot
// fail.
constexpr PayloadForm kPayloadForms[] = {
    {"hex", bytes_of_hex},
    {"text", [](std::string_view body, std::string&) { return std::optional<std::string>(body); }},
    {"json", bytes_of_json},
    {"u16", bytes_of_words},
};

ParsedCommand switch_command(const CommandRow& row, const std::vector<std::string>& words,
                             std::string text) {
  if (words.size() != 1) return refused(std::string(row.name) + " takes no value");
  return accepted(std::move(text), row.code, "", true);
}

std::string range_text(const CommandRow& row, const ControlSignal& signal) {
  return std::to_string(signal.low) + " to " + std::to_string(signal.high) + " " +
         std::string(row.unit);
}

// Read as the device reads "SetValue": strtod over the whole text.
std::optional<double> set_point_of(const std::string& word) {
  // On an empty string strtod leaves stop at the terminator, which the test below would take for a
  // valid 0.
  if (word.empty()) return std::nullopt;
  char* stop = nullptr;
  const double value = std::strtod(word.c_str(), &stop);
  // "24.5" is read to its end, while "24.5x" leaves stop at the x and is refused.
  if (*stop != '\0') return std::nullopt;
  return value;
}

ParsedCommand set_point_command(const CommandRow& row, const std::vector<std::string>& words,
                                std::string text) {
  const ControlSignal& signal = *signal_by_state(row.signal_state);
  const std::string name(row.name);
  if (words.size() != 2) return refused(name + " takes one value, " + range_text(row, signal));
  const auto value = set_point_of(words[1]);
  if (!value) return refused(name + ": " + quoted(words[1]) + " is not a number");
  if (!(*value >= signal.low && *value <= signal.high))
    return refused(name + ": " + words[1] + " is outside " + range_text(row, signal));
  Json::Value payload;
  payload["signal_id"] = std::string(signal.id);
  payload["SetValue"] = words[1];
  return accepted(std::move(text), row.code, json_line(payload), true);
}

ParsedCommand words_command(const std::vector<std::string>& words, std::string text) {
  if (words.size() < 3) return refused("write takes a register and at least one value");
  if (words.size() - 2 > static_cast<std::size_t>(kMostValues))
    return refused("write takes at most " + std::to_string(kMostValues) + " values");
  std::string payload;
  // The register goes into the payload first, then the values, with no count between them: "write
  // 3502 245" gives AE 0D F5 00.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto word = integer_from(words[i], 0, UINT16_MAX);
    if (!word)
      return refused("write: " + quoted(words[i]) +
                     (i == 1 ? " is not a register address" : " is not a 16-bit value") +
                     " (0 to 65535)");
    append_word(payload, *word);
  }
  // The payload has the same layout for both codes. "write 3502 245" is three words and takes 206;
  // with a second value it is four and takes 210.
  return accepted(std::move(text), words.size() == 3 ? kWriteOne : kWriteSeveral,
                  std::move(payload), true);
}

ParsedCommand raw_command(std::string_view arguments, std::string text) {
  const auto [code_word, payload] = split_word(arguments);
  if (code_word.empty()) return refused("raw needs a code");
  const auto code = integer_from(std::string(code_word), INT_MIN, INT_MAX);
  if (!code) return refused("raw: " + quoted(code_word) + " is not a code");
  // Handled here because payload_command would refuse an empty payload for lack of a form.
  if (payload.empty()) return accepted(std::move(text), static_cast<int>(*code), "");
  return payload_command(static_cast<int>(*code), payload, std::move(text));
}

std::string command_names() {
  std::string names;
  for (const auto& row : kCommands) names += (names.empty() ? "" : ", ") + std::string(row.name);
  return names;
}

}  // namespace

ParsedCommand payload_command(int code, std::string_view payload, std::string text) {
  // Only the first colon splits, so those inside a body stay there: json:{"a":1} gives the form
  // json and the body {"a":1}.
  const std::size_t colon = payload.find(':');
  if (colon == std::string_view::npos)
    return refused("payload needs a form: hex:, text:, json: or u16:");
  const std::string_view form = payload.substr(0, colon);
  for (const auto& known : kPayloadForms) {
    if (known.name != form) continue;
    std::string why;
    auto bytes = known.bytes(payload.substr(colon + 1), why);
    if (!bytes) return refused(why);
    return accepted(std::move(text), code, std::move(*bytes));
  }
  return refused("unknown payload form " + quoted(form));
}

ParsedCommand parse_named_command(std::string_view text) {
  text = trimmed(text);
  const auto [name, arguments] = split_word(text);
  if (name.empty()) return refused("no command given; the commands are " + command_names());
  for (const auto& row : kCommands) {
    if (row.name != name) continue;
    // The command owns its wording, while text is only a view of the caller's characters.
    std::string given(text);
    switch (row.form) {
      case Form::Switch: return switch_command(row, words_of(text), std::move(given));
      case Form::SetPoint: return set_point_command(row, words_of(text), std::move(given));
      case Form::Words: return words_command(words_of(text), std::move(given));
      // Raw gets the unsplit arguments, because splitting into words would lose the blanks inside
      // a payload.
      case Form::Raw: return raw_command(arguments, std::move(given));
    }
  }
  return refused("unknown command " + quoted(name) + "; the commands are " + command_names());
}

RegisterWrite register_write(std::uint16_t reg, std::uint16_t value) {
  RegisterWrite write;
  for (const auto& row : kCommands) {
    if (row.form != Form::Switch && row.form != Form::SetPoint) continue;
    const ControlSignal& signal = *signal_by_state(row.signal_state);
    if (signal.reg != reg) continue;
    // The register belongs to a command, though perhaps not with this value. The search goes on,
    // since another row may write the same register with a different fixed value; if none matches,
    // this meaning stands. A register that no row writes keeps the meaning a new RegisterWrite
    // starts with.
    write.meaning = RegisterWrite::Meaning::NotAValueItTakes;
    if (row.form == Form::Switch && signal.fixed == value)
      return {RegisterWrite::Meaning::Command, std::string(row.name)};
    // The register counts tenths: 245 gives 245 / 10 = 24 and 245 % 10 = 5, shown as 24.5.
    if (row.form == Form::SetPoint)
      return {RegisterWrite::Meaning::Command, std::string(row.name) + " " +
                                                   std::to_string(value / 10) + "." +
                                                   std::to_string(value % 10)};
  }
  return write;
}

std::string named_commands_help() {
  std::string help;
  for (const auto& row : kCommands) {
    std::string usage = std::string(row.name);
    if (!row.arguments.empty()) usage += " " + std::string(row.arguments);
    // The range comes from the signal that set_point_command checks against, so the help and the
    // check agree.
    if (row.form == Form::SetPoint)
      usage += " (" + range_text(row, *signal_by_state(row.signal_state)) + ")";
    help += "  " + usage + "\n      " + std::string(row.what) + "\n";
  }
  return help +
         "  PAYLOAD is hex:0a1b..., text:..., json:{...} or u16:3502,245 (16-bit\n"
         "  words, little-endian).\n";
}

}  // namespace controller
