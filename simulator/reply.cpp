#include "simulator/reply.h"

#include <modbus/modbus.h>

#include "simulator/request.h"

namespace sim {
namespace {

// 0 is no Modbus exception code, so reply_to can use it for "not refused".
int exception_code(Verdict verdict) {
  switch (verdict) {
    case Verdict::Answer: return 0;
    case Verdict::IllegalFunction: return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    case Verdict::IllegalAddress: return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    case Verdict::IllegalValue: return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  }
  return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

int exception_reply(int function, int code, std::uint8_t* reply) {
  // The high bit marks an exception: a refused function 3 comes back as 0x83.
  reply[0] = static_cast<std::uint8_t>(function | 0x80);
  reply[1] = static_cast<std::uint8_t>(code);
  return 2;
}

void put_word(std::uint8_t* at, std::uint16_t word) {
  at[0] = static_cast<std::uint8_t>(word >> 8);
  at[1] = static_cast<std::uint8_t>(word & 0xFF);
}

int read_bits(const UnitStore& store, const Request& request, std::uint8_t* reply) {
  // Rounds up to whole bytes: 10 bits take 2.
  const int bytes = (request.count + 7) / 8;
  reply[1] = static_cast<std::uint8_t>(bytes);
  // The loop below only switches bits on, so the bytes must start at 0.
  for (int i = 0; i < bytes; ++i) reply[2 + i] = 0;
  for (int i = 0; i < request.count; ++i)
    if (store.value(Space::Bit, request.address + i) != 0)
      reply[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return 2 + bytes;
}

int read_registers(const UnitStore& store, const Request& request, std::uint8_t* reply) {
  reply[1] = static_cast<std::uint8_t>(2 * request.count);
  for (int i = 0; i < request.count; ++i)
    put_word(reply + 2 + 2 * i, store.value(Space::Register, request.address + i));
  return 2 + 2 * request.count;
}

int word_at(const std::uint8_t* at) { return (at[0] << 8) | at[1]; }

// Function 6 is answered with its address and the value the register took,
// function 16 with its address and count.
int write_registers(UnitStore& store, const Request& request, const std::uint8_t* pdu,
                    std::uint8_t* reply) {
  const bool single = request.function == MODBUS_FC_WRITE_SINGLE_REGISTER;
  // Function 6 has its value right after the address; function 16 has the count and a byte count
  // in between.
  const std::uint8_t* values = pdu + (single ? 3 : 6);
  for (int i = 0; i < request.count; ++i) {
    const int address = request.address + i;
    store.write(Space::Register, address,
                store.taken(address, static_cast<std::uint16_t>(word_at(values + 2 * i))));
  }
  for (int i = 1; i < 5; ++i) reply[i] = pdu[i];
  // Replaces the echoed value with the stored one, which differs when taken() substitutes another.
  if (single) put_word(reply + 3, store.value(Space::Register, request.address));
  return 5;
}

// For function 16 the byte count must match the register count and the data must be there: 2
// registers need a byte count of 4 and at least 10 bytes. write_registers relies on this when it
// reads the values.
bool complete(const Request& request, const std::uint8_t* pdu, int size) {
  if (size < 5) return false;
  if (request.function != MODBUS_FC_WRITE_MULTIPLE_REGISTERS) return true;
  return size >= 6 && pdu[5] == 2 * request.count && size >= 6 + pdu[5];
}

}  // namespace

bool is_write(const std::uint8_t* request) {
  return request[0] == MODBUS_FC_WRITE_SINGLE_REGISTER ||
         request[0] == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

int reply_to(UnitStore& store, const std::uint8_t* request, int request_size, int forced_exception,
             std::uint8_t* reply) {
  const int function = request[0];
  if (forced_exception != 0) return exception_reply(function, forced_exception, reply);
  const Request decoded = decode_request(request, 0);
  int refusal = exception_code(judge(decoded));
  if (refusal == 0 && !complete(decoded, request, request_size))
    refusal = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  if (refusal != 0) return exception_reply(function, refusal, reply);
  reply[0] = static_cast<std::uint8_t>(function);
  switch (function) {
    case MODBUS_FC_READ_COILS: return read_bits(store, decoded, reply);
    case MODBUS_FC_READ_HOLDING_REGISTERS: return read_registers(store, decoded, reply);
    default: return write_registers(store, decoded, request, reply);
  }
}

}  // namespace sim
