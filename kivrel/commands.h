#pragma once
// The control commands the device handles itself, one row per code: its
// handler, and how the unit's acknowledgement of the write it issues is
// judged. DeviceIoControl dispatches through this table (every other code
// reports the last write's result and is passed on to the host), and the
// polling state machine takes its acknowledgement states from it.

#include <cstdint>

#include "device/table_checks.h"
#include "kivrel/link/control_signals.h"

class Kivrel;

namespace kivrel {

// One call of DeviceIoControl.
struct CommandCall {
  int code;
  const void* in;
  int in_len;
  void* out;
  int out_len;
  int& out_used;
};

// What the reply in the state a command leaves must carry in reg_buf_.
enum class Echo : std::uint8_t {
  None,              // no write is acknowledged in this state: replies are ignored
  Value,             // word 0: the value written
  FunctionAndCount,  // word 0: the write-multiple function; word 1: the register count
};

struct CommandRow {
  int code;
  int (*handle)(Kivrel& device, const CommandCall& call);
  Echo echo;
  int result_on_match;  // ctrl_result_ after a matching acknowledgement
};

namespace command {
// The write of the control signal whose state is the code: switching, or a
// set point in whole units.
int signal_write(Kivrel& device, const CommandCall& call);
int write_register(Kivrel& device, const CommandCall& call);
int write_registers(Kivrel& device, const CommandCall& call);
int set_point_by_json(Kivrel& device, const CommandCall& call);
int switch_by_identifier(Kivrel& device, const CommandCall& call);
int snapshot_text(Kivrel& device, const CommandCall& call);
int snapshot_address(Kivrel& device, const CommandCall& call);
}  // namespace command

inline constexpr CommandRow kCommands[] = {
    {100, command::signal_write, Echo::Value, 0},
    {102, command::signal_write, Echo::Value, 0},
    {106, command::signal_write, Echo::Value, 0},
    {110, command::signal_write, Echo::Value, 0},
    {206, command::write_register, Echo::Value, 1},
    {210, command::write_registers, Echo::FunctionAndCount, 1},
    {310, command::set_point_by_json, Echo::None, 0},
    {320, command::switch_by_identifier, Echo::None, 0},
    {801, command::snapshot_text, Echo::None, 0},
    {803, command::snapshot_address, Echo::None, 0},
};

// The row of a code, or of the state a command left; nullptr for any other.
constexpr const CommandRow* command_for(int code) {
  for (const CommandRow& row : kCommands)
    if (row.code == code) return &row;
  return nullptr;
}

namespace detail {
// The codes of the control signals, and only they, are acknowledged by the
// value written with result 0.
constexpr bool signal_rows_match_the_signals() {
  for (const CommandRow& row : kCommands) {
    bool is_signal_state = false;
    for (const auto& signal : link::kControlSignals)
      is_signal_state = is_signal_state || signal.state == row.code;
    const bool acknowledged_as_signal = row.echo == Echo::Value && row.result_on_match == 0;
    if (acknowledged_as_signal != is_signal_state) return false;
  }
  for (const auto& signal : link::kControlSignals) {
    bool listed = false;
    for (const CommandRow& row : kCommands) listed = listed || row.code == signal.state;
    if (!listed) return false;
  }
  return true;
}
}  // namespace detail
static_assert(device::keys_distinct(kCommands, [](const CommandRow& row) { return row.code; }));
static_assert(detail::signal_rows_match_the_signals());

}  // namespace kivrel
