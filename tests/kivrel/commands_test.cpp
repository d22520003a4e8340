// Control commands against a scripted unit: what each command writes, the
// state it leaves, what reaches the host, and the result read back once the
// unit has acknowledged the write.

#include <gtest/gtest.h>

#include <json/writer.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/runtime/tracing_services.h"
#include "kivrel/kivrel.h"
#include "tests/support/host_double.h"

namespace {

using test_support::Request;
using Kind = Request::Kind;

// Sent whole as the payload of code 320 in mode 1, or as signal_id in a JSON document. Being an
// array, sizeof counts its terminator: 12 digits give 13 bytes, which bare_on_with_zero_byte uses
// to show that one extra byte stops the match.
constexpr char kSwitchOn[] = "140800280010";
constexpr char kSwitchOff[] = "140800300010";
// The cases accept 5 to 50 inclusive for this set point and expect it in register 3502 in tenths,
// so 25 is written as 250.
constexpr char kSupplyAir[] = "150800310010";
// Accepted from 10 to 95 inclusive and written to register 3504 in tenths, so 95 becomes 950.
constexpr char kHumidity[] = "150800340010";

// Differs from the 0 and -1 the device answers by itself, so a result of 42 proves that the call
// was passed on to the host.
constexpr int kHostResult = 42;
constexpr int kRefused = -1;
// Starting value for outputs. It is none of the values a command is expected to store, so finding
// it afterwards means that nothing was assigned.
constexpr int kUntouched = -99;

// What a device in the middle of a cycle holds from an earlier command, and
// what a case expects when a command leaves it unchanged.
constexpr int kUnchangedState = 23;
// Not -1, so a result the command left alone can be told from one it reset. A command that sends
// nothing resets the result but keeps the value below, while a report keeps both.
constexpr int kUnchangedResult = 7;
constexpr int kUnchangedValue = 77;
// ctrl_result_ while a write awaits its acknowledgement, and after a command
// that sent nothing.
constexpr int kPending = -1;
// Same number as kPending, so ctrl_result_ alone cannot tell a waiting write from a refused one.
// The cases separate them by the recorded requests, poll_state_ and ctrl_value_.
constexpr int kNotSent = -1;
// What a switch by identifier reports while its write awaits acknowledgement.
constexpr int kSwitchPending = 1;
// Returned when the device finishes a command by itself: codes 206 and 210 after sending their
// write, 801 and 803 after filling the buffer.
constexpr int kHandled = 0;

// The complete output expected from one call. It is compared as a whole, so a command that printed
// a second line, or printed the code it was translated to (106 for a 310), would fail.
std::string line_for(int code) { return "Kivrel::DeviceIoControl " + std::to_string(code) + "\n"; }

// The unit, and a host whose own command handling answers kHostResult.
class Unit : public test_support::ScriptedUnit {
 public:
  // Leaves the output buffer and the used length alone, so whatever a case finds there was put
  // there by the device before it passed the call on.
  int DeviceIoControl(VelkVDevice&, int, const void*, int, void*, int, int&) override {
    return kHostResult;
  }
};

// Counts the snapshot rebuilds the commands ask for.
class CountingDevice : public Kivrel {
 public:
  // The real rebuild runs first, so the snapshot stays usable and the count rises only for a
  // rebuild that returned normally.
  void GenJsonData() override {
    Kivrel::GenJsonData();
    ++rebuilds;
  }
  int rebuilds = 0;
};

// Copies the values in the machine's own byte order. On a little-endian host 3502, which is
// 0x0dae, becomes the bytes ae 0d.
std::string words(std::initializer_list<std::uint16_t> values) {
  std::string bytes(values.size() * 2, '\0');
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}

// An address and `count` values 1, 2, 3, ...
std::string register_run(std::uint16_t address, int count) {
  // A run of 4 is 2 + 4 * 2 = 10 bytes. A count of 0 leaves the address alone, which is the
  // shortest payload the 210 cases refuse.
  std::string bytes = words({address});
  for (int i = 1; i <= count; ++i) bytes += words({static_cast<std::uint16_t>(i)});
  return bytes;
}

// Puts the value in quotes, so SetValue is a JSON string even for a number; cases needing another
// type spell the document out. Nothing is escaped, so neither argument may contain a quote or a
// backslash.
std::string set_point(const std::string& id, const std::string& value) {
  return R"({"signal_id":")" + id + R"(","SetValue":")" + value + R"("})";
}

std::string switch_json(const std::string& id) { return R"({"signal_id":")" + id + R"("})"; }

// A device in the middle of a polling cycle, with a result and a value left
// by an earlier command.
class Bench {
 public:
  // The marker values go in last, after the services are attached, so that they are what the first
  // command finds. The mode decides how code 320 reads its payload: a bare identifier in mode 1, a
  // JSON document in modes 2 and 3.
  explicit Bench(int mode) {
    device.b_mode_ = mode;
    device.AttachServices(&tracing);
    device.poll_state_ = kUnchangedState;
    device.ctrl_result_ = kUnchangedResult;
    device.ctrl_value_ = kUnchangedValue;
  }

  int Run(int code, const void* in, int in_len, int out_len) {
    testing::internal::CaptureStdout();
    try {
      const int result = device.DeviceIoControl(code, in, in_len, out.data(), out_len, out_used);
      printed = testing::internal::GetCapturedStdout();
      return result;
    } catch (...) {
      printed = testing::internal::GetCapturedStdout();
      throw;
    }
  }
  int Run(int code, const std::optional<std::string>& payload, int out_len) {
    return payload ? Run(code, payload->data(), static_cast<int>(payload->size()), out_len)
                   : Run(code, nullptr, 0, out_len);
  }

  // What a host reads back with a code the device does not handle itself.
  int ReadBack() {
    // Code 500 copies ctrl_result_ into the buffer and changes no state, so it can be called while
    // a write is still waiting. If the device stored nothing, the answer would be -99 and match no
    // expectation. The capture only keeps the printed line out of the test log.
    int result = kUntouched;
    int used = 0;
    testing::internal::CaptureStdout();
    device.DeviceIoControl(500, nullptr, 0, &result, sizeof result, used);
    testing::internal::GetCapturedStdout();
    return result;
  }

  // Keeps the order in which the calls were made, so comparing the list also checks that the port
  // is opened before the write and that the host is called last.
  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call["call"].asString());
    return names;
  }

  // Declaration order matters. The tracing services are built on the unit and record into calls,
  // and the device gets a pointer to them, so the device must come last to be destroyed first. The
  // callback captures this, so a Bench has to stay where it was built.
  Unit unit;
  std::vector<Json::Value> calls;
  host::TracingServices tracing{unit, [this](const Json::Value& c) { calls.push_back(c); }};
  CountingDevice device;
  alignas(8) std::array<unsigned char, 16> out{};
  int out_used = kUntouched;
  std::string printed;
};

// These lists must stay above kCases, whose initializer copies them: objects at namespace scope in
// one file are initialized from top to bottom, and a list further down would still be empty when
// copied.
const std::vector<std::string> kWriteAndPassOn = {"OpenPort", "modbus_write_register",
                                                  "VelkVDevice::DeviceIoControl"};
// A word set point that is refused still reaches the host, but without OpenPort, because 106 and
// 110 reject the payload before touching the port.
const std::vector<std::string> kPassOn = {"VelkVDevice::DeviceIoControl"};
// Codes 310 and 320 open the port before looking at the payload. A document that parses but asks
// for nothing usable is then passed on to the host.
const std::vector<std::string> kOpenAndPassOn = {"OpenPort", "VelkVDevice::DeviceIoControl"};
// The payload was null or, where JSON is expected, not an object or null document. The port is
// already open by then, but the command ends with -1 and the host is not called.
const std::vector<std::string> kOpenOnly = {"OpenPort"};
const std::vector<std::string> kNone = {};
const std::vector<std::string> kWriteOnly = {"OpenPort", "modbus_write_register"};
const std::vector<std::string> kWritesOnly = {"OpenPort", "modbus_write_registers"};

// A row that gives only code and payload runs in mode 1 with no room for output. The mode matters
// to the 320 rows, which therefore name it whenever they expect JSON.
struct Input {
  int code;
  std::optional<std::string> payload;
  int out_len = 0;
  int mode = 1;
};

// State after the command but before the unit answers. For a write sent by 310 or 320, poll_state
// is that of the equivalent direct command: 106 or 110 for a set point, 100 or 102 for a switch.
// If nothing is sent, those two codes leave their own number there.
struct Expected {
  int result;
  std::vector<Request> writes;
  std::vector<std::string> calls;
  int poll_state;
  int ctrl_result;
  int ctrl_value;
  // Changed only by the report rows: 4 when an int fits in the buffer, 0 when it does not.
  int out_used = kUntouched;
  // Acknowledged switches and set points end with 0, while the register commands 206 and 210 end
  // with 1.
  int after_ack = 0;  // read back once the unit acknowledged the write
};

// The name becomes part of the GoogleTest name, so it must be unique in the table and use only
// letters, digits and underscores.
struct Case {
  std::string name;
  Input in;
  Expected expect;
};

// GoogleTest finds this by argument-dependent lookup and shows the name when a case fails.
// Otherwise it would dump the bytes of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Request single(int address, std::uint16_t value) {
  return {Kind::WriteRegister, address, 1, {value}};
}

// Counterpart of register_run: both count up from 1, so the payload register_run(3501, 4) must
// come out as run_of(3501, 4) with the values 1, 2, 3, 4.
Request run_of(int address, int count) {
  std::vector<std::uint16_t> values;
  for (int i = 1; i <= count; ++i) values.push_back(static_cast<std::uint16_t>(i));
  return {Kind::WriteRegisters, address, count, values};
}

// The limits are tested on both sides. JSON values are rounded to tenths, so 24.56 gives 245.6 and
// is written as 246, while 10.04 gives 100. The range check comes before rounding: 4.99 is refused
// although it would round to 50. Code 210 takes 1 to 123 values, 123 being the most one Modbus
// write can carry, and ignores a single odd byte after at least one value.
const Case kCases[] = {
    // Switching by code.
    // clang-format off
    {"on", {100, std::nullopt}, {kHostResult, {single(3509, 1)}, kWriteAndPassOn, 100, kPending, 1}},
    {"off", {102, std::nullopt}, {kHostResult, {single(3509, 0)}, kWriteAndPassOn, 102, kPending, 0}},
    {"on_ignores_payload", {100, words({0})}, {kHostResult, {single(3509, 1)}, kWriteAndPassOn, 100, kPending, 1}},
    // clang-format on
    // Set points by word.
    // clang-format off
    {"supply_air_25", {106, words({25})}, {kHostResult, {single(3502, 250)}, kWriteAndPassOn, 106, kPending, 250}},
    {"supply_air_5", {106, words({5})}, {kHostResult, {single(3502, 50)}, kWriteAndPassOn, 106, kPending, 50}},
    {"supply_air_50", {106, words({50})}, {kHostResult, {single(3502, 500)}, kWriteAndPassOn, 106, kPending, 500}},
    {"supply_air_4", {106, words({4})}, {kHostResult, {}, kPassOn, kUnchangedState, kNotSent, kUnchangedValue}},
    {"supply_air_51", {106, words({51})}, {kHostResult, {}, kPassOn, kUnchangedState, kNotSent, kUnchangedValue}},
    {"supply_air_three_bytes", {106, words({25}) + '\0'}, {kHostResult, {}, kPassOn, kUnchangedState, kNotSent, kUnchangedValue}},
    {"supply_air_one_byte", {106, std::string(1, '\x19')}, {kHostResult, {}, kPassOn, kUnchangedState, kNotSent, kUnchangedValue}},
    {"supply_air_null", {106, std::nullopt}, {kHostResult, {}, kPassOn, kUnchangedState, kNotSent, kUnchangedValue}},
    {"humidity_10", {110, words({10})}, {kHostResult, {single(3504, 100)}, kWriteAndPassOn, 110, kPending, 100}},
    {"humidity_95", {110, words({95})}, {kHostResult, {single(3504, 950)}, kWriteAndPassOn, 110, kPending, 950}},
    {"humidity_9", {110, words({9})}, {kHostResult, {}, kPassOn, kUnchangedState, kNotSent, kUnchangedValue}},
    {"humidity_96", {110, words({96})}, {kHostResult, {}, kPassOn, kUnchangedState, kNotSent, kUnchangedValue}},
    // clang-format on
    // One register.
    // clang-format off
    {"register", {206, words({3502, 0x1234})}, {kHandled, {single(3502, 0x1234)}, kWriteOnly, 206, kPending, 0x1234, kUntouched, 1}},
    {"register_ffff", {206, words({4051, 0xffff})}, {kHandled, {single(4051, 0xffff)}, kWriteOnly, 206, kPending, 0xffff, kUntouched, 1}},
    {"register_extra_word", {206, words({3502, 7, 9})}, {kHandled, {single(3502, 7)}, kWriteOnly, 206, kPending, 7, kUntouched, 1}},
    {"register_three_bytes", {206, words({3502}) + '\x07'}, {kRefused, {}, kNone, kUnchangedState, kNotSent, kUnchangedValue}},
    {"register_null", {206, std::nullopt}, {kRefused, {}, kNone, kUnchangedState, kNotSent, kUnchangedValue}},
    // clang-format on
    // Several registers.
    // clang-format off
    {"registers_4", {210, register_run(3501, 4)}, {kHandled, {run_of(3501, 4)}, kWritesOnly, 210, kPending, 4, kUntouched, 1}},
    {"registers_odd_byte", {210, register_run(3501, 4) + '\x09'}, {kHandled, {run_of(3501, 4)}, kWritesOnly, 210, kPending, 4, kUntouched, 1}},
    {"registers_1", {210, register_run(3501, 1)}, {kHandled, {run_of(3501, 1)}, kWritesOnly, 210, kPending, 1, kUntouched, 1}},
    {"registers_123", {210, register_run(3501, 123)}, {kHandled, {run_of(3501, 123)}, kWritesOnly, 210, kPending, 123, kUntouched, 1}},
    {"registers_124", {210, register_run(3501, 124)}, {kRefused, {}, kNone, kUnchangedState, kNotSent, kUnchangedValue}},
    {"registers_124_odd_byte", {210, register_run(3501, 124) + '\x09'}, {kRefused, {}, kNone, kUnchangedState, kNotSent, kUnchangedValue}},
    {"registers_address_only", {210, register_run(3501, 0)}, {kRefused, {}, kNone, kUnchangedState, kNotSent, kUnchangedValue}},
    {"registers_three_bytes", {210, register_run(3501, 0) + '\x09'}, {kRefused, {}, kNone, kUnchangedState, kNotSent, kUnchangedValue}},
    {"registers_null", {210, std::nullopt}, {kRefused, {}, kNone, kUnchangedState, kNotSent, kUnchangedValue}},
    // clang-format on
    // Set points by JSON.
    // clang-format off
    {"json_24_56", {310, set_point(kSupplyAir, "24.56")}, {kHostResult, {single(3502, 246)}, kWriteAndPassOn, 106, kPending, 246}},
    {"json_5", {310, set_point(kSupplyAir, "5")}, {kHostResult, {single(3502, 50)}, kWriteAndPassOn, 106, kPending, 50}},
    {"json_50_0", {310, set_point(kSupplyAir, "50.0")}, {kHostResult, {single(3502, 500)}, kWriteAndPassOn, 106, kPending, 500}},
    {"json_humidity_95", {310, set_point(kHumidity, "95")}, {kHostResult, {single(3504, 950)}, kWriteAndPassOn, 110, kPending, 950}},
    {"json_humidity_10_04", {310, set_point(kHumidity, "10.04")}, {kHostResult, {single(3504, 100)}, kWriteAndPassOn, 110, kPending, 100}},
    {"json_number_value", {310, R"({"signal_id":")" + std::string(kSupplyAir) + R"(","SetValue":25})"}, {kHostResult, {single(3502, 250)}, kWriteAndPassOn, 106, kPending, 250}},
    {"json_24_5x", {310, set_point(kSupplyAir, "24.5x")}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_trailing_space", {310, set_point(kSupplyAir, "25 ")}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_empty_value", {310, set_point(kSupplyAir, "")}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_51", {310, set_point(kSupplyAir, "51")}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_4_99", {310, set_point(kSupplyAir, "4.99")}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_nan", {310, set_point(kSupplyAir, "nan")}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_humidity_96", {310, set_point(kHumidity, "96")}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_switch_id", {310, set_point(kSwitchOn, "25")}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_no_value", {310, switch_json(kSupplyAir)}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_no_id", {310, R"({"SetValue":"25"})"}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_id_object", {310, R"({"signal_id":{},"SetValue":"25"})"}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_value_array", {310, R"({"signal_id":")" + std::string(kSupplyAir) + R"(","SetValue":[25]})"}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    {"json_unparseable", {310, std::string("{\"signal_id\":")}, {kRefused, {}, kOpenOnly, 310, kNotSent, kUnchangedValue}},
    {"json_empty_payload", {310, std::string()}, {kRefused, {}, kOpenOnly, 310, kNotSent, kUnchangedValue}},
    {"json_array", {310, "[" + set_point(kSupplyAir, "25") + "]"}, {kRefused, {}, kOpenOnly, 310, kNotSent, kUnchangedValue}},
    {"json_text", {310, std::string("\"25\"")}, {kRefused, {}, kOpenOnly, 310, kNotSent, kUnchangedValue}},
    {"json_null_payload", {310, std::nullopt}, {kRefused, {}, kOpenOnly, 310, kNotSent, kUnchangedValue}},
    {"json_number", {310, std::string("25")}, {kRefused, {}, kOpenOnly, 310, kNotSent, kUnchangedValue}},
    {"json_nested_too_deeply", {310, std::string(1000, '[')}, {kRefused, {}, kOpenOnly, 310, kNotSent, kUnchangedValue}},
    {"json_null_document", {310, std::string("null")}, {kHostResult, {}, kOpenAndPassOn, 310, kNotSent, kUnchangedValue}},
    // clang-format on
    // Switching by identifier.
    // clang-format off
    {"bare_on", {320, std::string(kSwitchOn)}, {kHostResult, {single(3509, 1)}, kWriteAndPassOn, 100, kSwitchPending, 1}},
    {"bare_off", {320, std::string(kSwitchOff)}, {kHostResult, {single(3509, 0)}, kWriteAndPassOn, 102, kSwitchPending, 0}},
    {"bare_on_with_zero_byte", {320, std::string(kSwitchOn, sizeof kSwitchOn)}, {kHostResult, {}, kOpenAndPassOn, 320, kNotSent, kUnchangedValue}},
    {"bare_set_point_id", {320, std::string(kSupplyAir)}, {kHostResult, {}, kOpenAndPassOn, 320, kNotSent, kUnchangedValue}},
    {"bare_json_in_mode_1", {320, switch_json(kSwitchOn)}, {kHostResult, {}, kOpenAndPassOn, 320, kNotSent, kUnchangedValue}},
    {"bare_null_payload", {320, std::nullopt}, {kRefused, {}, kOpenOnly, 320, kNotSent, kUnchangedValue}},
    {"json_on", {320, switch_json(kSwitchOn), 0, 3}, {kHostResult, {single(3509, 1)}, kWriteAndPassOn, 100, kSwitchPending, 1}},
    {"json_off", {320, switch_json(kSwitchOff), 0, 3}, {kHostResult, {single(3509, 0)}, kWriteAndPassOn, 102, kSwitchPending, 0}},
    {"json_off_mode_2", {320, switch_json(kSwitchOff), 0, 2}, {kHostResult, {single(3509, 0)}, kWriteAndPassOn, 102, kSwitchPending, 0}},
    {"json_set_point_id", {320, switch_json(kSupplyAir), 0, 3}, {kHostResult, {}, kOpenAndPassOn, 320, kNotSent, kUnchangedValue}},
    {"json_missing_id", {320, std::string("{}"), 0, 3}, {kHostResult, {}, kOpenAndPassOn, 320, kNotSent, kUnchangedValue}},
    {"json_bare_id_in_mode_3", {320, std::string(kSwitchOn), 0, 3}, {kRefused, {}, kOpenOnly, 320, kNotSent, kUnchangedValue}},
    {"json_unparseable_switch", {320, std::string("{"), 0, 3}, {kRefused, {}, kOpenOnly, 320, kNotSent, kUnchangedValue}},
    {"json_null_switch", {320, std::nullopt, 0, 3}, {kRefused, {}, kOpenOnly, 320, kNotSent, kUnchangedValue}},
    {"json_switch_nested_too_deeply", {320, std::string(1000, '['), 0, 3}, {kRefused, {}, kOpenOnly, 320, kNotSent, kUnchangedValue}},
    {"json_switch_null_document", {320, std::string("null"), 0, 3}, {kHostResult, {}, kOpenAndPassOn, 320, kNotSent, kUnchangedValue}},
    {"json_switch_array", {320, std::string("[]"), 0, 2}, {kRefused, {}, kOpenOnly, 320, kNotSent, kUnchangedValue}},
    // clang-format on
    // Every other code reports the last result and passes on.
    // clang-format off
    {"report", {500, std::nullopt, 4}, {kHostResult, {}, kPassOn, kUnchangedState, kUnchangedResult, kUnchangedValue, 4}},
    {"report_large_buffer", {802, std::nullopt, 16}, {kHostResult, {}, kPassOn, kUnchangedState, kUnchangedResult, kUnchangedValue, 4}},
    {"report_short_buffer", {500, std::nullopt, 2}, {kHostResult, {}, kPassOn, kUnchangedState, kUnchangedResult, kUnchangedValue, 0}},
    {"report_101", {101, words({25}), 4}, {kHostResult, {}, kPassOn, kUnchangedState, kUnchangedResult, kUnchangedValue, 4}},
    {"report_207", {207, words({3502, 1}), 4}, {kHostResult, {}, kPassOn, kUnchangedState, kUnchangedResult, kUnchangedValue, 4}},
    {"report_negative", {-1, std::nullopt, 4}, {kHostResult, {}, kPassOn, kUnchangedState, kUnchangedResult, kUnchangedValue, 4}},
    // clang-format on
};

class Command : public ::testing::TestWithParam<Case> {};

TEST_P(Command, LeavesItsStateWritesAndReachesTheHost) {
  const Input& in = GetParam().in;
  const Expected& expect = GetParam().expect;
  Bench bench(in.mode);

  EXPECT_EQ(bench.Run(in.code, in.payload, in.out_len), expect.result);
  EXPECT_EQ(bench.printed, line_for(in.code));
  EXPECT_EQ(bench.out_used, expect.out_used);
  EXPECT_EQ(bench.unit.requests, expect.writes);
  EXPECT_EQ(bench.CallNames(), expect.calls);
  EXPECT_EQ(bench.device.poll_state_, expect.poll_state);
  EXPECT_EQ(bench.device.ctrl_result_, expect.ctrl_result);
  EXPECT_EQ(bench.device.ctrl_value_, expect.ctrl_value);
  if (!expect.calls.empty() && expect.calls.back() == "VelkVDevice::DeviceIoControl") {
    const Json::Value args = bench.calls.back()["args"];
    EXPECT_EQ(args[0].asInt(), in.code);
    EXPECT_EQ(args[1].asString(),
              in.payload ? host::hex(in.payload->data(), in.payload->size()) : "");
    EXPECT_EQ(args[3].asInt(), in.out_len);
  }
  if (expect.out_used == 4) {
    int reported;
    std::memcpy(&reported, bench.out.data(), sizeof reported);
    EXPECT_EQ(reported, expect.ctrl_result);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Command, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Picks the rows that expect a request. The others leave nothing for the unit to acknowledge, so
// the test below could not run on them.
std::vector<Case> cases_that_write() {
  std::vector<Case> found;
  for (const Case& c : kCases)
    if (!c.expect.writes.empty()) found.push_back(c);
  return found;
}

class Write : public ::testing::TestWithParam<Case> {};

// The first read happens while the write is outstanding and must not disturb it. A result of 1
// depends on the command: for a switch by identifier it means still waiting and turns to 0, for a
// register write it means acknowledged and follows a -1.
TEST_P(Write, ReportsPendingThenTheAcknowledgedResult) {
  const Input& in = GetParam().in;
  Bench bench(in.mode);
  bench.Run(in.code, in.payload, in.out_len);

  EXPECT_EQ(bench.ReadBack(), GetParam().expect.ctrl_result);
  EXPECT_EQ(bench.unit.Answer(bench.device), 0);
  EXPECT_EQ(bench.ReadBack(), GetParam().expect.after_ack);
  // An acknowledged command must not start another request.
  EXPECT_FALSE(bench.unit.pending);
}

INSTANTIATE_TEST_SUITE_P(Cases, Write, ::testing::ValuesIn(cases_that_write()),
                         [](const auto& info) { return info.param.name; });

// The unit echoes something else than what was written.
void wrong_echo(SPModbus& device, const Request& request) {
  test_support::standard_reply(device, request);
  // The altered word is the second one for a write of several registers and the first one for a
  // single write. It is changed after the standard reply has been made, so that the reply cannot
  // overwrite it.
  const int word = request.kind == Kind::WriteRegisters ? 1 : 0;
  // The cast wraps 0xffff to 0, so the word differs from the right one whatever it was.
  device.reg_buf_[word] = static_cast<std::uint16_t>(device.reg_buf_[word] + 1);
}

// The payload is not optional here, so the on and off rows pass an empty string rather than null.
// Codes 100 and 102 ignore it either way.
struct MismatchCase {
  std::string name;
  int code;
  std::string payload;
  int mode;
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class Mismatch : public ::testing::TestWithParam<MismatchCase> {};

// Answer still returns 0, since a wrong echo is no transport failure. The host learns of it only
// through the result, which is 3 for every kind of write, whether success would have been 0 or 1.
TEST_P(Mismatch, EndsTheWriteWithResult3) {
  const MismatchCase& c = GetParam();
  Bench bench(c.mode);
  // Has to be in place before the unit answers, or the write would get its normal acknowledgement.
  bench.unit.responder = wrong_echo;
  bench.Run(c.code, c.payload, 0);
  // With no request sent there would be nothing to answer, so the test stops here instead of
  // failing later for a misleading reason.
  ASSERT_EQ(bench.unit.requests.size(), 1u);

  EXPECT_EQ(bench.unit.Answer(bench.device), 0);
  EXPECT_EQ(bench.ReadBack(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, Mismatch,
    ::testing::Values(MismatchCase{"on", 100, "", 1}, MismatchCase{"off", 102, "", 1},
                      MismatchCase{"supply_air", 106, words({25}), 1},
                      MismatchCase{"humidity", 110, words({50}), 1},
                      MismatchCase{"json_set_point", 310, set_point(kSupplyAir, "24.56"), 1},
                      MismatchCase{"bare_on", 320, kSwitchOn, 1},
                      MismatchCase{"json_off", 320, switch_json(kSwitchOff), 3},
                      MismatchCase{"register", 206, words({3502, 9}), 1},
                      MismatchCase{"registers", 210, register_run(3501, 4), 1}),
    [](const auto& info) { return info.param.name; });

// Has no mode, because the test builds its bench in mode 1.
struct RefusedCase {
  std::string name;
  int code;
  std::optional<std::string> payload;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// After an acknowledged write, a command that sends nothing must not read back
// as that write's success.
TEST_P(Refused, ReadsBackAsNotSentAfterAnAcknowledgedWrite) {
  // The write to 3502 is acknowledged first and leaves the result 1. The refused command then has
  // to replace that with -1.
  Bench bench(1);
  bench.Run(206, words({3502, 250}), 0);
  bench.unit.Answer(bench.device);
  // Without this check a write still waiting, which also reads -1, would let the final expectation
  // pass for the wrong reason.
  ASSERT_EQ(bench.ReadBack(), 1);

  bench.Run(GetParam().code, GetParam().payload, 0);

  // The one request is the first write, so the refused command added none.
  EXPECT_EQ(bench.unit.requests.size(), 1u);
  EXPECT_EQ(bench.ReadBack(), -1);
}

// Covers both ways to be refused: a payload of the wrong size, such as four bytes where 106 wants
// two, and a value outside the limits, such as 51 or 9.
INSTANTIATE_TEST_SUITE_P(
    Commands, Refused,
    ::testing::Values(RefusedCase{"register_short", 206, words({3502})},
                      RefusedCase{"register_null", 206, std::nullopt},
                      RefusedCase{"registers_short", 210, words({3501})},
                      RefusedCase{"registers_124", 210, register_run(3501, 124)},
                      RefusedCase{"supply_air_out_of_range", 106, words({51})},
                      RefusedCase{"supply_air_wrong_length", 106, words({25, 0})},
                      RefusedCase{"humidity_out_of_range", 110, words({9})},
                      RefusedCase{"humidity_null", 110, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(CommandPayload, ANegativeLengthIsNoPayload) {
  struct Outcome {
    int code;
    int mode;
    int result;
    std::vector<std::string> calls;
    int poll_state;
  };
  const std::string bytes = std::string(kSwitchOn) + set_point(kSupplyAir, "25");
  for (const Outcome& e :
       {Outcome{106, 1, kHostResult, kPassOn, 23}, Outcome{206, 1, -1, kNone, 23},
        Outcome{210, 1, -1, kNone, 23}, Outcome{310, 1, -1, kOpenOnly, 310},
        Outcome{320, 1, -1, kOpenOnly, 320}, Outcome{320, 3, -1, kOpenOnly, 320}}) {
    Bench bench(e.mode);
    EXPECT_EQ(bench.Run(e.code, bytes.data(), -1, 0), e.result) << e.code;
    EXPECT_EQ(bench.CallNames(), e.calls) << e.code;
    EXPECT_EQ(bench.device.poll_state_, e.poll_state) << e.code;
    EXPECT_TRUE(bench.unit.requests.empty()) << e.code;
  }
}

TEST(CommandWrites, SeveralRegistersCarryTheValuesAfterTheAddress) {
  Bench bench(1);
  // Eight bytes: the address and three values, the count being (8 - 2) / 2 = 3. The zero in the
  // middle must not end the list, and the values with the top bit set must arrive unchanged.
  const std::string payload = words({3501, 0xbeef, 0, 0x8000});
  // Off by one byte, so that the values sit at odd addresses.
  std::string shifted = "x" + payload;
  // The values cannot be read through a 16-bit pointer at these addresses; they have to be copied
  // out bytewise.
  bench.Run(210, shifted.data() + 1, static_cast<int>(payload.size()), 0);
  EXPECT_EQ(bench.unit.requests,
            (std::vector<Request>{{Kind::WriteRegisters, 3501, 3, {0xbeef, 0, 0x8000}}}));
}

TEST(CommandWrites, ACommandAbandonsTheCycleAndRefreshStartsOver) {
  Bench bench(2);
  bench.device.RefreshStatus();
  // The refresh sends one request and each of the five answers brings the next, which makes six.
  // The command then takes the place of the sixth before it is answered.
  for (int i = 0; i < 5; ++i) bench.unit.Answer(bench.device);
  bench.Run(100, std::nullopt, 0);
  ASSERT_EQ(bench.unit.Answer(bench.device), 0);

  // Six reads and the write make seven: the acknowledgement did not resume the cycle, so the data
  // never became complete.
  EXPECT_TRUE(bench.unit.requests.size() == 7 && !bench.device.data_ready_);
  bench.unit.requests.clear();
  bench.device.RefreshStatus();
  EXPECT_EQ(bench.device.poll_state_, 11);
  // The new cycle begins with its first read instead of the one that was interrupted.
  EXPECT_EQ(bench.unit.requests, (std::vector<Request>{{Kind::ReadBits, 8001, 32, {}}}));
  // The write's result outlives the start of a new cycle, so a host can still fetch it.
  EXPECT_EQ(bench.ReadBack(), 0);
}

// Snapshot commands, on a device that completed one cycle.
class SnapshotCommand : public ::testing::Test {
 protected:
  // The cycle runs with its output captured, so that each test sees only the lines of its own
  // commands. The buffer is filled with a marker to reveal any byte written where none should be.
  SnapshotCommand() : bench(2) {
    testing::internal::CaptureStdout();
    bench.unit.RunCycle(bench.device);
    testing::internal::GetCapturedStdout();
    buffer.fill('#');
  }
  // Used instead of the bench's own Run, whose 16-byte buffer is far too small for the text.
  int Run(int code, int out_len) {
    testing::internal::CaptureStdout();
    const int result =
        bench.device.DeviceIoControl(code, nullptr, 0, buffer.data(), out_len, out_used);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line_for(code));
    return result;
  }
  bool BufferUntouched() const {
    return std::all_of(buffer.begin(), buffer.end(), [](char b) { return b == '#'; });
  }

  Bench bench;
  alignas(8) std::array<char, 1 << 16> buffer;
  int out_used = kUntouched;
};

TEST_F(SnapshotCommand, TextFitsExactly) {
  // Asking with no room is how a host learns the size: the call fails with -1 but still stores the
  // length needed.
  ASSERT_EQ(Run(801, 0), -1);
  const int length = out_used;
  const std::string text = Json::FastWriter().write(bench.device.json_data_);
  ASSERT_EQ(length, static_cast<int>(text.size()));
  // Leaves one spare byte in the buffer for the marker check below.
  ASSERT_LE(text.size(), buffer.size() - 1);

  out_used = kUntouched;
  // The second call rebuilds the snapshot, so this also needs the rebuild to give the same text
  // for unchanged data.
  EXPECT_EQ(Run(801, length), 0);
  EXPECT_EQ(out_used, length);
  EXPECT_EQ(std::string(buffer.data(), text.size()), text);
  // No terminating zero is added. A reader has to go by out_used, which counts the newline that
  // FastWriter puts at the end.
  EXPECT_EQ(buffer[text.size()], '#');
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(SnapshotCommand, TextOneByteShortIsRefusedWithItsLength) {
  Run(801, 0);
  const int length = out_used;
  out_used = kUntouched;
  // Text is handed over whole or not at all: one byte too few leaves the buffer alone, but the
  // full length is reported so the host can try again.
  EXPECT_EQ(Run(801, length - 1), -1);
  EXPECT_EQ(out_used, length);
  EXPECT_EQ(length, static_cast<int>(Json::FastWriter().write(bench.device.json_data_).size()));
  EXPECT_TRUE(BufferUntouched());
}

TEST_F(SnapshotCommand, TextWithNegativeLengthIsRefused) {
  // A negative length counts as too little room and must not turn into a huge unsigned size.
  EXPECT_EQ(Run(801, -1), -1);
  EXPECT_EQ(out_used, static_cast<int>(Json::FastWriter().write(bench.device.json_data_).size()));
  EXPECT_TRUE(BufferUntouched());
}

// Devices share the storage the text is written in; each still hands out
// its own.
TEST(SnapshotCommands, OfDevicesInTurnEachGiveTheirOwnText) {
  Bench earlier(2);
  Bench later(2);
  // Moves one unit's clock on, so that the two snapshots differ and a mix-up cannot go unnoticed.
  later.unit.Advance(60);
  std::array<char, 1 << 16> buffer;
  std::vector<std::string> texts;
  testing::internal::CaptureStdout();
  for (Bench* bench : {&earlier, &later}) bench->unit.RunCycle(bench->device);
  // The first device is asked again after the second, when the shared storage holds the other
  // one's text.
  for (Bench* bench : {&earlier, &later, &earlier}) {
    int used = 0;
    EXPECT_EQ(bench->device.DeviceIoControl(801, nullptr, 0, buffer.data(),
                                            static_cast<int>(buffer.size()), used),
              kHandled);
    // Copied at once, because the next round writes into the same buffer. The length comes from
    // used, as the text has no terminator.
    texts.emplace_back(buffer.data(), static_cast<std::size_t>(used));
    EXPECT_EQ(texts.back(), Json::FastWriter().write(bench->device.json_data_));
  }
  testing::internal::GetCapturedStdout();
  EXPECT_NE(texts[0], texts[1]);
}

TEST_F(SnapshotCommand, AddressOfTheDocument) {
  EXPECT_EQ(Run(803, static_cast<int>(sizeof(void*))), 0);
  EXPECT_EQ(out_used, static_cast<int>(sizeof(void*)));
  const Json::Value* handed_out = nullptr;
  std::memcpy(&handed_out, buffer.data(), sizeof handed_out);
  // The host gets the address of the device's own document, not a copy. It is good only while the
  // device lives, and its contents change with the next rebuild.
  EXPECT_EQ(handed_out, &bench.device.json_data_);
  EXPECT_EQ(buffer[sizeof handed_out], '#');
}

TEST_F(SnapshotCommand, AddressNeedsRoomForAPointer) {
  // From one byte too few down to a negative length. Each call must report the size needed, so
  // out_used is reset every round.
  for (int out_len : {static_cast<int>(sizeof(void*)) - 1, 3, 0, -1}) {
    out_used = kUntouched;
    EXPECT_EQ(Run(803, out_len), -1) << out_len;
    EXPECT_EQ(out_used, static_cast<int>(sizeof(void*))) << out_len;
  }
  EXPECT_TRUE(BufferUntouched());
}

// Requests refused for lack of room count too, so the rebuild comes before the length check. The
// count starts at 0 although the fixture ran a full cycle: finishing a cycle does not rebuild the
// snapshot.
TEST_F(SnapshotCommand, EachRequestRebuildsTheSnapshotFirst) {
  Run(801, 0);
  EXPECT_EQ(bench.device.rebuilds, 1);
  Run(801, static_cast<int>(buffer.size()));
  EXPECT_EQ(bench.device.rebuilds, 2);
  Run(803, 0);
  EXPECT_EQ(bench.device.rebuilds, 3);
  Run(803, static_cast<int>(sizeof(void*)));
  EXPECT_EQ(bench.device.rebuilds, 4);
}

TEST_F(SnapshotCommand, NeitherWritesNorPassesOn) {
  // The fixture's cycle has filled both lists, so they are emptied before the commands under test.
  bench.calls.clear();
  bench.unit.requests.clear();
  const int state = bench.device.poll_state_;
  Run(801, static_cast<int>(buffer.size()));
  Run(803, static_cast<int>(sizeof(void*)));
  EXPECT_TRUE(bench.calls.empty());
  EXPECT_TRUE(bench.unit.requests.empty());
  EXPECT_EQ(bench.device.poll_state_, state);
  // Still the result the bench put in at the start; neither the cycle nor the snapshot commands
  // replaced it.
  EXPECT_EQ(bench.device.ctrl_result_, 7);
}

}  // namespace
