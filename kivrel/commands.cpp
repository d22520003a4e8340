// Control commands from the host: on/off and set-point writes, raw register
// writes, the snapshot by text or by address, and the result of the last
// write for every other code.

#include <json/reader.h>
#include <json/value.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "device/rule_modes.h"
#include "kivrel/commands.h"
#include "kivrel/kivrel.h"
#include "kivrel/link/control_signals.h"

namespace {

using kivrel::link::ControlSignal;
using kivrel::link::ValueRule;

constexpr int kHandled = 0;
constexpr int kRefused = -1;
constexpr int kPending = -1;
// What a command that sends nothing leaves for the host to read back.
constexpr int kNotSent = -1;
// A switch command by identifier reports this until its acknowledgement.
constexpr int kSwitchPending = 1;
// Held as an int so that it compares with the signed register count without conversion.
constexpr int kMaxWriteRegisters = static_cast<int>(SPModbus::kMaxWriteRegisters);

using kivrel::CommandCall;

int pass_on(Kivrel& device, const CommandCall& c) {
  return device.VelkVDevice::DeviceIoControl(c.code, c.in, c.in_len, c.out, c.out_len, c.out_used);
}

const char* payload(const CommandCall& c) { return static_cast<const char*>(c.in); }

// A payload of zero length counts as present; a null pointer or a negative length does not.
bool has_payload(const CommandCall& c) { return c.in != nullptr && c.in_len >= 0; }

bool has_bytes(const CommandCall& c, int bytes) { return c.in != nullptr && c.in_len >= bytes; }

// The index counts 16-bit words in host byte order. Copying the bytes avoids an unaligned read, as
// the payload may start at any address. The caller must have checked the length.
std::uint16_t word_at(const CommandCall& c, int index) {
  std::uint16_t word;
  std::memcpy(&word, payload(c) + index * sizeof word, sizeof word);
  return word;
}

// Leaves poll_state_ and the port alone, and the command is not passed on to the host.
int refuse(Kivrel& device) {
  device.ctrl_result_ = kNotSent;
  return kRefused;
}

// The acknowledgement of the write about to be issued completes `state`.
void open_transaction(Kivrel& device, int state) {
  // The state is in place before any request goes out, because the reply is judged by the row that
  // poll_state_ selects.
  device.poll_state_ = state;
  device.ctrl_result_ = kPending;
  device.OpenPort();
}

void write_signal(Kivrel& device, const ControlSignal& signal, std::uint16_t value) {
  // Kept for the acknowledgement: Echo::Value expects word 0 of the reply to carry this value.
  device.ctrl_value_ = value;
  device.modbus_write_register(signal.reg, device.ctrl_value_);
}

// A document whose members can be read: an object, or null, which has none.
// Anything else, and a payload the reader gives up on (nested too deeply),
// does not parse as a command.
bool parse_command(const CommandCall& c, Json::Value& document) {
  if (!has_payload(c)) return false;
  try {
    if (!Json::Reader().parse(payload(c), payload(c) + c.in_len, document)) return false;
  } catch (const Json::Exception&) {
    return false;
  }
  return document.isObject() || document.isNull();
}

// A member as text; empty when missing, null or not a plain value.
std::string member_text(const Json::Value& document, const char* key) {
  const Json::Value& member = document[key];
  // Numbers convert as well, so a SetValue of 25.5 may arrive as a JSON number or as a string.
  return member.isConvertibleTo(Json::stringValue) ? member.asString() : std::string();
}

// A decimal number that is the whole text, nothing more and nothing less.
std::optional<double> whole_decimal(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // The first test catches text without a number, such as an empty string. The second catches
  // leftovers: "25.5" is accepted, while "25.5 " or text with an embedded NUL is not.
  if (end == begin || end != begin + text.size()) return std::nullopt;
  return value;
}

template <class Number>
bool in_range(const ControlSignal& signal, Number value) {
  // Both limits are inclusive. A NaN, which strtod returns for "nan", fails both comparisons and
  // is refused.
  return value >= signal.low && value <= signal.high;
}

int switch_unit(Kivrel& device, const ControlSignal& signal, const CommandCall& c) {
  open_transaction(device, c.code);
  write_signal(device, signal, signal.fixed);
  return pass_on(device, c);
}

int set_point_by_word(Kivrel& device, const ControlSignal& signal, const CommandCall& c) {
  // The length must be exactly one word; it is tested before word_at reads the payload.
  const bool accepted = c.in != nullptr && c.in_len == 2 && in_range(signal, word_at(c, 0));
  if (accepted) {
    open_transaction(device, c.code);
    // The payload is in whole units and the register takes tenths, so 25, when in range, is
    // written as 250.
    write_signal(device, signal, static_cast<std::uint16_t>(word_at(c, 0) * 10));
  } else {
    // Nothing is sent and poll_state_ keeps its value, yet the command is still passed on to the
    // host.
    device.ctrl_result_ = kNotSent;
  }
  return pass_on(device, c);
}

int report_result(Kivrel& device, const CommandCall& c) {
  static_assert(sizeof device.ctrl_result_ == 4);
  // The cast keeps the comparison signed; against an unsigned size, a negative out_len would count
  // as huge and the copy would go ahead.
  if (c.out_len >= static_cast<int>(sizeof device.ctrl_result_)) {
    std::memcpy(c.out, &device.ctrl_result_, sizeof device.ctrl_result_);
    c.out_used = static_cast<int>(sizeof device.ctrl_result_);
  } else {
    c.out_used = 0;
  }
  return pass_on(device, c);
}

}  // namespace

namespace kivrel::command {

int signal_write(Kivrel& device, const CommandCall& c) {
  // Dereferenced without a test because the table routes only control-signal codes here, and the
  // static_assert in commands.h ties those rows to kControlSignals. A row sending another code
  // here would break this.
  const ControlSignal& signal = *link::signal_by_state(c.code);
  return signal.rule == ValueRule::Fixed ? switch_unit(device, signal, c)
                                         : set_point_by_word(device, signal, c);
}

int write_register(Kivrel& device, const CommandCall& c) {
  // Word 0 is the register address and word 1 the value; further bytes are ignored.
  if (!has_bytes(c, 4)) return refuse(device);
  open_transaction(device, c.code);
  device.ctrl_value_ = word_at(c, 1);
  device.modbus_write_register(word_at(c, 0), device.ctrl_value_);
  return kHandled;
}

int write_registers(Kivrel& device, const CommandCall& c) {
  if (!has_bytes(c, 4)) return refuse(device);
  // The first word is the address, the rest are values: 10 bytes give 5 - 1 = 4 registers. An odd
  // last byte is dropped, so 11 bytes also give 4.
  const int count = c.in_len / 2 - 1;
  // Must precede the copy, since it keeps the values within the fixed array: 250 bytes would mean
  // 124 registers and are refused.
  if (count > kMaxWriteRegisters) return refuse(device);
  open_transaction(device, c.code);
  // Here ctrl_value_ holds the count, not a value, because Echo::FunctionAndCount looks for the
  // register count in word 1 of the reply.
  device.ctrl_value_ = count;
  std::array<unsigned short, kMaxWriteRegisters> values;
  std::memcpy(values.data(), payload(c) + 2, count * sizeof values[0]);
  device.modbus_write_registers(word_at(c, 0), count, values.data());
  return kHandled;
}

int set_point_by_json(Kivrel& device, const CommandCall& c) {
  // Opened before the payload is examined, so a command that turns out unusable still leaves state
  // 310, in which replies are ignored, and a result of -1.
  open_transaction(device, c.code);
  Json::Value document;
  if (!parse_command(c, document)) return kRefused;
  const ControlSignal* signal =
      link::signal_by_id(member_text(document, "signal_id"), ValueRule::Tenths);
  if (signal == nullptr) return pass_on(device, c);
  const std::optional<double> value = whole_decimal(member_text(document, "SetValue"));
  if (value && in_range(*signal, *value)) {
    // The signal's own state replaces 310, so the acknowledgement is judged by that signal's row:
    // the value echoed, then result 0.
    device.poll_state_ = signal->state;
    device.ctrl_result_ = kPending;
    // Adding 0.5 before the truncating cast rounds to the nearest tenth: 25.36 gives 254, not 253.
    write_signal(device, *signal, static_cast<std::uint16_t>(*value * 10 + 0.5));
  }
  return pass_on(device, c);
}

int switch_by_identifier(Kivrel& device, const CommandCall& c) {
  open_transaction(device, c.code);
  if (!has_payload(c)) return kRefused;
  std::string id;
  if (device::rule_mode(device.b_mode_).switch_payload == device::SwitchPayload::BareIdentifier) {
    id.assign(payload(c), static_cast<std::size_t>(c.in_len));
  } else {
    Json::Value document;
    if (!parse_command(c, document)) return kRefused;
    id = member_text(document, "signal_id");
  }
  if (const ControlSignal* signal = link::signal_by_id(id, ValueRule::Fixed)) {
    device.poll_state_ = signal->state;
    device.ctrl_result_ = kSwitchPending;
    write_signal(device, *signal, signal->fixed);
  }
  return pass_on(device, c);
}

int snapshot_text(Kivrel& device, const CommandCall& c) {
  const std::size_t length = device.CopySnapshotText(c.out, c.out_len);
  // Set even when the text does not fit, so the caller learns the size it needs. The text carries
  // no terminating NUL.
  c.out_used = static_cast<int>(length);
  if (c.out_len < 0 || length > static_cast<std::size_t>(c.out_len)) return kRefused;
  return kHandled;
}

int snapshot_address(Kivrel& device, const CommandCall& c) {
  device.GenJsonData();
  // The caller gets the address of the device's own document, not a copy: it must not free it,
  // must not use it after the device is gone, and will see later rebuilds through it.
  const Json::Value* document = &device.json_data_;
  c.out_used = static_cast<int>(sizeof document);
  if (c.out_len < static_cast<int>(sizeof document)) return kRefused;
  std::memcpy(c.out, &document, sizeof document);
  return kHandled;
}

}  // namespace kivrel::command

int Kivrel::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                            int& out_used) {
  std::cout << "Kivrel::DeviceIoControl " << code << std::endl;
  const CommandCall call{code, in, in_len, out, out_len, out_used};
  if (const kivrel::CommandRow* row = kivrel::command_for(code)) return row->handle(*this, call);
  return report_result(*this, call);
}
