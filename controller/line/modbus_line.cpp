#include "controller/line/modbus_line.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "controller/line/byte_stream.h"
#include "controller/line/modbus_exceptions.h"
#include "controller/line/rtu_frames.h"
#include "controller/startup_error.h"
#include "controller/unit_config.h"

namespace controller {

namespace {

// fits_frame admits requests up to the device's limits, so these must not exceed libmodbus's own,
// or it would reject a read that was already accepted.
static_assert(SPModbus::kMaxBits <= MODBUS_MAX_READ_BITS);
static_assert(SPModbus::kMaxRegisters <= MODBUS_MAX_READ_REGISTERS);
static_assert(kMaxWrittenRegisters == MODBUS_MAX_WRITE_REGISTERS);

// libmodbus reports exception code n as MODBUS_ENOBASE + n; the range runs from code 1 to code 11.
bool is_exception(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

// The kind decides whether worth_retrying lets the request be sent again. Busy lies within the
// exception range but has its own case, since it may be retried and the other exceptions may not.
Failure failure_of(int error) {
  switch (error) {
    case ETIMEDOUT: return Failure::NoReply;
    case EMBBADCRC: return Failure::BadCrc;
    case EMBBADDATA:
    case EMBBADEXC:
    case EMBUNKEXC:
    case EMBMDATA:
    case EMBBADSLAVE: return Failure::Malformed;
    case EMBXSBUSY: return Failure::Busy;
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE:
    case ESHUTDOWN: return Failure::Disconnected;
    default: return is_exception(error) ? Failure::Exception : Failure::Other;
  }
}

// Splits the seconds for libmodbus: 1.5 becomes 1 s and 500000 microseconds.
void set_timeout(modbus_t* context, double seconds) {
  const double whole = std::floor(seconds);
  modbus_set_response_timeout(context, static_cast<std::uint32_t>(whole),
                              static_cast<std::uint32_t>((seconds - whole) * 1e6));
}

}  // namespace

ModbusLine::ModbusLine(const LineOptions& options) {
  name_ = line_name(options);
  check_resolves(options.tcp_host, options.tcp_port, name_);
  context_ = modbus_new_tcp_pi(options.tcp_host.c_str(), options.tcp_port.c_str());
  if (context_ == nullptr) throw StartupError("line " + name_ + ": " + modbus_strerror(errno));
}

ModbusLine::~ModbusLine() {
  Close();
  modbus_free(context_);
}

void ModbusLine::CheckSlave(int slave) const {
  // The check also sets the unit address in the context; Perform sets it anew for each request, so
  // nothing depends on what is left here.
  if (modbus_set_slave(context_, slave) != 0)
    throw StartupError("line " + name_ + ": unit address " + std::to_string(slave) + ": " +
                       modbus_strerror(errno));
}

bool ModbusLine::Connect(double timeout_seconds, std::string& why) {
  // libmodbus applies the response time-out to connecting as well, so it is set before the
  // attempt.
  set_timeout(context_, timeout_seconds);
  if (modbus_connect(context_) == 0) {
    set_keepalive(modbus_get_socket(context_));
    connected_ = true;
    return true;
  }
  why = modbus_strerror(errno);
  // connected_ is still false, so Close() would skip this context.
  modbus_close(context_);
  return false;
}

void ModbusLine::Close() {
  if (connected_) modbus_close(context_);
  connected_ = false;
}

void ModbusLine::Perform(const Request& request, int slave, double timeout_seconds, Reply& reply) {
  reply.reason.clear();
  if (!rtu::fits_frame(request))
    return Refuse(reply, "request not sent: address or count out of range");
  if (modbus_set_slave(context_, slave) != 0) {
    reply.outcome = Outcome::Refused;
    reply.failure = Failure::NotSent;
    reply.reason = "unit address " + std::to_string(slave) + ": " + modbus_strerror(errno);
    return;
  }
  set_timeout(context_, timeout_seconds);
  timeout_seconds_ = timeout_seconds;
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
  // libmodbus returns the number of points read, or -1 with errno set.
  if (got == request.count) {
    Answer(reply);
    return;
  }
  Fail(reply);
}

// Writes go out as raw frames: the device checks the words the unit echoes,
// which libmodbus's write calls do not hand back. The raw frame is the RTU
// frame without its CRC, and the reply's unit id and PDU read as one.
void ModbusLine::Write(const Request& request, Reply& reply) {
  std::uint8_t frame[rtu::kMaxFrame];
  // The 2 bytes taken off are the CRC: a single write is 8 bytes as an RTU frame and 6 here.
  // libmodbus puts the TCP header in front.
  const std::size_t length = rtu::request_frame(request, modbus_get_slave(context_), frame) - 2;
  std::uint8_t answer[MODBUS_MAX_ADU_LENGTH];
  if (modbus_send_raw_request(context_, frame, static_cast<int>(length)) < 0) return Fail(reply);
  const int got = modbus_receive_confirmation(context_, answer);
  if (got < 0) return Fail(reply);
  // The header length counts the unit id as its last byte, so one step back lands on it: with 7
  // header bytes, index 6 is the unit id and index 7 the function.
  const std::uint8_t* unit_and_pdu = answer + modbus_get_header_length(context_) - 1;
  const auto function = static_cast<std::uint8_t>(request.function);
  if (unit_and_pdu[1] == (function | rtu::kExceptionBit)) {
    // Put in libmodbus's own form, so that Fail treats it like an exception to a read: code 6
    // becomes EMBXSBUSY and then Busy.
    errno = MODBUS_ENOBASE + unit_and_pdu[2];
    return Fail(reply);
  }
  // A write's reply has 5 bytes after the header: function, address and value or count. The length
  // is checked before decode_reply, which reads that far without knowing how much arrived.
  if (unit_and_pdu[1] != function || got < modbus_get_header_length(context_) + 5 ||
      !rtu::decode_reply(request, unit_and_pdu, reply)) {
    errno = EMBBADDATA;
    return Fail(reply);
  }
  Answer(reply);
}

void ModbusLine::Answer(Reply& reply) {
  reply.outcome = Outcome::Answered;
  reply.failure = Failure::None;
}

void ModbusLine::Refuse(Reply& reply, const char* reason) {
  reply.outcome = Outcome::Refused;
  reply.failure = Failure::NotSent;
  reply.reason = reason;
}

void ModbusLine::Fail(Reply& reply) {
  // Saved first, since building the reason may change errno.
  const int error = errno;
  reply.failure = failure_of(error);
  reply.reason = Reason(reply.failure, error);
  if (is_exception(error)) {
    reply.outcome = Outcome::Refused;
    return;
  }
  reply.outcome = Outcome::Failed;
  // A new connection keeps the transaction ids in step, and leaves behind
  // one that may hang open with nobody answering.
  Close();
}

std::string ModbusLine::Reason(Failure failure, int error) const {
  switch (failure) {
    case Failure::NoReply: {
      std::ostringstream text;
      text << "timeout: no reply within " << timeout_seconds_ << " s";
      return text.str();
    }
    case Failure::BadCrc: return "bad CRC";
    case Failure::Malformed: return std::string("malformed reply: ") + modbus_strerror(error);
    case Failure::Busy:
    // Takes the base off again: EMBXSBUSY gives "exception 6 SERVER DEVICE BUSY".
    case Failure::Exception: return exception_text(error - MODBUS_ENOBASE);
    default: return modbus_strerror(error);
  }
}

}  // namespace controller
