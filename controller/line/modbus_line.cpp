#include "controller/line/modbus_line.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "controller/startup_error.h"

namespace controller {

namespace {

static_assert(SPModbus::kMaxBits <= MODBUS_MAX_READ_BITS);
static_assert(SPModbus::kMaxRegisters <= MODBUS_MAX_READ_REGISTERS);
static_assert(kMaxWrittenRegisters == MODBUS_MAX_WRITE_REGISTERS);

constexpr std::uint8_t kExceptionBit = 0x80;

bool is_exception(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

// Errors after which a serial port is still in step with the unit.
bool keeps_serial_port(int error) {
  return error == ETIMEDOUT || error == EMBBADCRC || error == EMBBADDATA || error == EMBBADEXC ||
         error == EMBUNKEXC || error == EMBMDATA || error == EMBBADSLAVE;
}

void set_timeout(modbus_t* context, double seconds) {
  const double whole = std::floor(seconds);
  modbus_set_response_timeout(context, static_cast<std::uint32_t>(whole),
                              static_cast<std::uint32_t>((seconds - whole) * 1e6));
}

std::uint8_t high(int word) { return static_cast<std::uint8_t>((word >> 8) & 0xff); }
std::uint8_t low(int word) { return static_cast<std::uint8_t>(word & 0xff); }
int word_at(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

bool fits_frame(const Request& request) {
  if (!request.sendable || request.address < 0 || request.address > UINT16_MAX || request.count < 1)
    return false;
  switch (request.function) {
    case Function::ReadCoils: return request.count <= static_cast<int>(SPModbus::kMaxBits);
    case Function::ReadHoldingRegisters:
      return request.count <= static_cast<int>(SPModbus::kMaxRegisters);
    case Function::WriteSingleRegister: return true;
    case Function::WriteMultipleRegisters: return request.count <= kMaxWrittenRegisters;
  }
  return false;
}

}  // namespace

ModbusLine::ModbusLine(const LineOptions& options, int default_baud) {
  if (options.rtu_device.empty()) {
    name_ = options.tcp_host + ":" + options.tcp_port;
    context_ = modbus_new_tcp_pi(options.tcp_host.c_str(), options.tcp_port.c_str());
  } else {
    name_ = options.rtu_device;
    serial_ = true;
    context_ = modbus_new_rtu(options.rtu_device.c_str(), options.baud.value_or(default_baud),
                              options.parity, options.data_bits, options.stop_bits);
  }
  if (context_ == nullptr) throw StartupError("line " + name_ + ": " + modbus_strerror(errno));
}

ModbusLine::~ModbusLine() {
  Close();
  modbus_free(context_);
}

void ModbusLine::CheckSlave(int slave) {
  if (modbus_set_slave(context_, slave) != 0)
    throw StartupError("line " + name_ + ": unit address " + std::to_string(slave) + ": " +
                       modbus_strerror(errno));
}

bool ModbusLine::Connect(double timeout_seconds, std::string& why) {
  set_timeout(context_, timeout_seconds);
  if (modbus_connect(context_) == 0) {
    connected_ = true;
    return true;
  }
  why = modbus_strerror(errno);
  modbus_close(context_);
  return false;
}

void ModbusLine::Close() {
  if (connected_) modbus_close(context_);
  connected_ = false;
}

void ModbusLine::Perform(const Request& request, int slave, double timeout_seconds, Reply& reply) {
  reply.reason.clear();
  if (!fits_frame(request)) return Refuse(reply, "request not sent: address or count out of range");
  if (modbus_set_slave(context_, slave) != 0) {
    reply.outcome = Outcome::Refused;
    reply.reason = "unit address " + std::to_string(slave) + ": " + modbus_strerror(errno);
    return;
  }
  set_timeout(context_, timeout_seconds);
  if (is_read(request.function))
    Read(request, reply);
  else
    Write(request, reply);
}

void ModbusLine::Read(const Request& request, Reply& reply) {
  const int got =
      request.function == Function::ReadCoils
          ? modbus_read_bits(context_, request.address, request.count, reply.bits.data())
          : modbus_read_registers(context_, request.address, request.count, reply.words.data());
  if (got == request.count)
    reply.outcome = Outcome::Answered;
  else
    Fail(reply);
}

// Writes go out as raw frames: the device checks the words the unit echoes,
// which libmodbus's write calls do not hand back.
void ModbusLine::Write(const Request& request, Reply& reply) {
  std::uint8_t frame[MODBUS_MAX_ADU_LENGTH];
  int length = 0;
  const auto function = static_cast<std::uint8_t>(request.function);
  frame[length++] = static_cast<std::uint8_t>(modbus_get_slave(context_));
  frame[length++] = function;
  frame[length++] = high(request.address);
  frame[length++] = low(request.address);
  if (request.function == Function::WriteSingleRegister) {
    frame[length++] = high(request.words[0]);
    frame[length++] = low(request.words[0]);
  } else {
    frame[length++] = high(request.count);
    frame[length++] = low(request.count);
    frame[length++] = static_cast<std::uint8_t>(2 * request.count);
    for (int i = 0; i < request.count; ++i) {
      frame[length++] = high(request.words[static_cast<std::size_t>(i)]);
      frame[length++] = low(request.words[static_cast<std::size_t>(i)]);
    }
  }
  std::uint8_t answer[MODBUS_MAX_ADU_LENGTH];
  if (modbus_send_raw_request(context_, frame, length) < 0) return Fail(reply);
  const int got = modbus_receive_confirmation(context_, answer);
  if (got < 0) return Fail(reply);
  const std::uint8_t* pdu = answer + modbus_get_header_length(context_);
  if (pdu[0] == (function | kExceptionBit)) {
    reply.outcome = Outcome::Refused;
    reply.reason = modbus_strerror(MODBUS_ENOBASE + pdu[1]);
    return;
  }
  if (pdu[0] != function || got < modbus_get_header_length(context_) + 5) {
    errno = EMBBADDATA;
    return Fail(reply);
  }
  if (request.function == Function::WriteSingleRegister) {
    reply.words[0] = static_cast<unsigned short>(word_at(pdu + 3));
  } else {
    reply.words[0] = function;
    reply.words[1] = static_cast<unsigned short>(word_at(pdu + 3));
  }
  reply.outcome = Outcome::Answered;
}

void ModbusLine::Refuse(Reply& reply, const char* reason) {
  reply.outcome = Outcome::Refused;
  reply.reason = reason;
}

void ModbusLine::Fail(Reply& reply) {
  const int error = errno;
  reply.reason = modbus_strerror(error);
  if (is_exception(error)) {
    reply.outcome = Outcome::Refused;
    return;
  }
  reply.outcome = Outcome::Failed;
  if (serial_ && keeps_serial_port(error))
    modbus_flush(context_);
  else
    Close();
}

}  // namespace controller
