/*
 * Decodes a request's function, address and count and judges whether the unit answers it. Both
 * steps look the function up in kFunctions, so supporting another function starts with a row
 * there.
 */
#include "simulator/request.h"

#include <modbus/modbus.h>

#include <iterator>

namespace sim {
namespace {

struct FunctionRule {
  int function;
  Space space;
  bool has_count;
  int max_count;
  // When false, a request with a valid count is refused for its address, not for its function.
  bool exists;  // the unit has points of this kind
};

constexpr FunctionRule kFunctions[] = {
    {MODBUS_FC_READ_COILS, Space::Bit, true, MODBUS_MAX_READ_BITS, true},
    {MODBUS_FC_READ_DISCRETE_INPUTS, Space::Bit, true, MODBUS_MAX_READ_BITS, false},
    {MODBUS_FC_READ_HOLDING_REGISTERS, Space::Register, true, MODBUS_MAX_READ_REGISTERS, true},
    {MODBUS_FC_READ_INPUT_REGISTERS, Space::Register, true, MODBUS_MAX_READ_REGISTERS, false},
    {MODBUS_FC_WRITE_SINGLE_REGISTER, Space::Register, false, 1, true},
    {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, Space::Register, true, MODBUS_MAX_WRITE_REGISTERS, true},
};

const FunctionRule* rule_of(int function) {
  for (const auto& rule : kFunctions)
    if (rule.function == function) return &rule;
  return nullptr;
}

int word_at(const std::uint8_t* at) { return (at[0] << 8) | at[1]; }

}  // namespace

Request decode_request(const std::uint8_t* frame, int pdu_offset) {
  const std::uint8_t* pdu = frame + pdu_offset;
  const FunctionRule* rule = rule_of(pdu[0]);
  // Without a rule the layout is unknown, so address and count stay 0; judge refuses such a
  // function before looking at them.
  if (rule == nullptr) return {pdu[0], 0, 0};
  return {pdu[0], word_at(pdu + 1), rule->has_count ? word_at(pdu + 3) : 1};
}

Verdict judge(const Request& request) {
  const FunctionRule* rule = rule_of(request.function);
  if (rule == nullptr) return Verdict::IllegalFunction;
  // Checked before the address: a read of 0 points is an illegal value wherever it starts.
  if (request.count < 1 || request.count > rule->max_count) return Verdict::IllegalValue;
  if (!rule->exists || !is_served(rule->space, request.address, request.count))
    return Verdict::IllegalAddress;
  return Verdict::Answer;
}

}  // namespace sim
