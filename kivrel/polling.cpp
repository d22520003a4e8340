// The polling state machine: 24 read steps, one request outstanding at a
// time, and the acknowledgements of control writes.

#include <cstdint>
#include <cstring>

#include "kivrel/commands.h"
#include "kivrel/kivrel.h"

namespace {

using kivrel::link::kBlockCount;
using kivrel::link::kFirstStep;
using kivrel::link::kLastStep;
using kivrel::link::kPolledBlocks;
using kivrel::link::Space;

// StorePollReply copies a whole block without a run-time length check, so a block added to the map
// that outgrows its reply buffer has to fail here.
static_assert(SPModbus::kMaxBits >= kivrel::link::largest_read(Space::Bit));
static_assert(SPModbus::kMaxRegisters >= kivrel::link::largest_read(Space::Register));

inline constexpr int kMismatchResult = 3;
inline constexpr std::uint16_t kWriteMultipleFunction = 16;

// The command row of a state whose replies acknowledge a write; nullptr for
// any other state.
const kivrel::CommandRow* acknowledged_write(int state) {
  // A row with Echo::None counts as no row, so process_payload ignores a reply in that state.
  const kivrel::CommandRow* row = kivrel::command_for(state);
  return row != nullptr && row->echo != kivrel::Echo::None ? row : nullptr;
}

bool is_poll_step(int state) { return state >= kFirstStep && state <= kLastStep; }

}  // namespace

int Kivrel::RefreshStatus() {
  VelkSPDevice::RefreshStatus();
  // The step is set before the request goes out, so the reply is filed under block 0.
  poll_state_ = kFirstStep;
  cycle_completed_ = false;
  RequestBlock(0);
  return 1;
}

// The completion test has to come first: poll_state_ stays at 34 after the last block, and a late
// reply would otherwise be stored again and end the round twice.
int Kivrel::process_payload(tab_type, unsigned int) {
  if (IsReplyAfterCompletion()) return 1;
  if (is_poll_step(poll_state_)) return StorePollReply();
  if (const kivrel::CommandRow* write = acknowledged_write(poll_state_))
    return Acknowledge(write->echo, write->result_on_match);
  return 1;
}

bool Kivrel::IsReplyAfterCompletion() const { return cycle_completed_ && poll_state_ == kLastStep; }

void Kivrel::RequestBlock(std::size_t index) {
  const auto& block = kPolledBlocks[index];
  if (block.space == Space::Bit)
    modbus_read_bits(block.first, block.count);
  else
    modbus_read_registers(block.first, block.count);
}

int Kivrel::StorePollReply() {
  const std::size_t index = static_cast<std::size_t>(poll_state_ - kFirstStep);
  const auto& block = kPolledBlocks[index];
  const void* reply = block.space == Space::Bit ? static_cast<const void*>(bit_buf_)
                                                : static_cast<const void*>(reg_buf_);
  std::memcpy(kivrel::link::bytes_of(data_) + kivrel::link::kBlockOffsets.at[index], reply,
              kivrel::link::block_bytes(block));
  if (index + 1 == kBlockCount) {
    cycle_completed_ = true;
    RoundDone();
    return 0;
  }
  poll_state_ += 1;
  RequestBlock(index + 1);
  return 1;
}

int Kivrel::Acknowledge(kivrel::Echo echo, int result_on_match) {
  const auto expected = static_cast<std::uint16_t>(ctrl_value_);
  // FunctionAndCount needs both 16 in the first word and the expected value in the second; other
  // echoes compare the first word alone.
  const bool matched = echo == kivrel::Echo::FunctionAndCount
                           ? reg_buf_[0] == kWriteMultipleFunction && reg_buf_[1] == expected
                           : reg_buf_[0] == expected;
  ctrl_result_ = matched ? result_on_match : kMismatchResult;
  Reset();
  return 0;
}
