#include "controller/line/modbus_line.h"

#include <modbus/modbus.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "controller/line/modbus_exceptions.h"
#include "controller/startup_error.h"

namespace controller {

namespace {

static_assert(SPModbus::kMaxBits <= MODBUS_MAX_READ_BITS);
static_assert(SPModbus::kMaxRegisters <= MODBUS_MAX_READ_REGISTERS);
static_assert(kMaxWrittenRegisters == MODBUS_MAX_WRITE_REGISTERS);

constexpr std::uint8_t kExceptionBit = 0x80;

// Bits a serial character takes on the line: start, data, parity, stop.
constexpr int kStartBits = 1;
// Silence that ends an RTU frame, in characters.
constexpr double kFrameGapCharacters = 3.5;
// A serial line that keeps talking after a failure is given this many
// quiet windows at most before the next request goes out anyway.
constexpr int kMostQuietWindows = 20;
// How many time-outs past its time-out a late reply is still waited for.
constexpr double kLateTimeouts = 2;
constexpr const char* kAnsweredLate = "answered late, after the time-out";

bool is_exception(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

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

// After these the unit may still be sending: a serial line waits for quiet.
bool leaves_the_line_talking(Failure failure) {
  return failure == Failure::NoReply || failure == Failure::BadCrc || failure == Failure::Malformed;
}

std::string exception_text(int code) {
  return "exception " + std::to_string(code) + " " + std::string(exception_name(code));
}

// The bytes of the RTU reply to the request, address and CRC included.
int reply_bytes(const Request& request) {
  switch (request.function) {
    case Function::ReadCoils: return 5 + (request.count + 7) / 8;
    case Function::ReadHoldingRegisters: return 5 + 2 * request.count;
    case Function::WriteSingleRegister:
    case Function::WriteMultipleRegisters: return 8;
  }
  return MODBUS_RTU_MAX_ADU_LENGTH;
}

// A host name that does not resolve is a fault of the configuration.
void check_host(const LineOptions& options, const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status =
      getaddrinfo(options.tcp_host.c_str(), options.tcp_port.c_str(), &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  if (status == EAI_NONAME || status == EAI_NODATA)
    throw StartupError("line " + name +
                       ": the host name does not resolve: " + gai_strerror(status));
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
    check_host(options, name_);
    context_ = modbus_new_tcp_pi(options.tcp_host.c_str(), options.tcp_port.c_str());
  } else {
    name_ = options.rtu_device;
    serial_ = true;
    const int baud = options.baud.value_or(default_baud);
    const int parity_bits = options.parity == 'N' ? 0 : 1;
    character_seconds_ =
        static_cast<double>(kStartBits + options.data_bits + parity_bits + options.stop_bits) /
        baud;
    context_ = modbus_new_rtu(options.rtu_device.c_str(), baud, options.parity, options.data_bits,
                              options.stop_bits);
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
  if (got == request.count) {
    Answer(request, reply);
    return;
  }
  Fail(request, reply);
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
  if (modbus_send_raw_request(context_, frame, length) < 0) return Fail(request, reply);
  const int got = modbus_receive_confirmation(context_, answer);
  if (got < 0) return Fail(request, reply);
  const std::uint8_t* pdu = answer + modbus_get_header_length(context_);
  if (pdu[0] == (function | kExceptionBit)) {
    errno = MODBUS_ENOBASE + pdu[1];
    return Fail(request, reply);
  }
  if (pdu[0] != function || got < modbus_get_header_length(context_) + 5) {
    errno = EMBBADDATA;
    return Fail(request, reply);
  }
  if (request.function == Function::WriteSingleRegister) {
    reply.words[0] = static_cast<unsigned short>(word_at(pdu + 3));
  } else {
    reply.words[0] = function;
    reply.words[1] = static_cast<unsigned short>(word_at(pdu + 3));
  }
  Answer(request, reply);
}

// A reply still owed to an earlier request may have been taken for this
// one's, which is then still to come: it is waited for and dropped.
void ModbusLine::Answer(const Request& request, Reply& reply) {
  reply.outcome = Outcome::Answered;
  reply.failure = Failure::None;
  if (!reply_owed_) return;
  reply_owed_ = false;
  WaitForQuiet(request);
}

void ModbusLine::Refuse(Reply& reply, const char* reason) {
  reply.outcome = Outcome::Refused;
  reply.failure = Failure::NotSent;
  reply.reason = reason;
}

void ModbusLine::Fail(const Request& request, Reply& reply) {
  const int error = errno;
  reply.failure = failure_of(error);
  reply.reason = Reason(reply.failure, error);
  if (is_exception(error)) {
    reply.outcome = Outcome::Refused;
    return;
  }
  reply.outcome = Outcome::Failed;
  // Over TCP a new connection keeps the transaction ids in step.
  if (!serial_) return Close();
  if (!leaves_the_line_talking(reply.failure)) return;
  if (reply.failure != Failure::NoReply) {
    WaitForQuiet(request);
    return;
  }
  switch (TakeLateReply(request, reply)) {
    case Late::Taken: return;
    case Late::Other: WaitForQuiet(request); return;
    case Late::None: reply_owed_ = true; return;
  }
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
    case Failure::Exception: return exception_text(error - MODBUS_ENOBASE);
    default: return modbus_strerror(error);
  }
}

// A reply that comes within twice the time-out more and answers the request
// (its unit, function and size, its CRC checked by libmodbus) is the
// request's answer, only late.
ModbusLine::Late ModbusLine::TakeLateReply(const Request& request, Reply& reply) {
  const double frame = (reply_bytes(request) + kFrameGapCharacters) * character_seconds_;
  const double wait = kLateTimeouts * timeout_seconds_ + frame;
  pollfd port{modbus_get_socket(context_), POLLIN, 0};
  if (poll(&port, 1, static_cast<int>(std::ceil(wait * 1000))) <= 0) return Late::None;
  std::uint8_t answer[MODBUS_RTU_MAX_ADU_LENGTH];
  const int got = modbus_receive_confirmation(context_, answer);
  if (got != reply_bytes(request) || !answers(request, answer)) return Late::Other;
  if (request.function == Function::ReadCoils) {
    for (int i = 0; i < request.count; ++i)
      reply.bits[static_cast<std::size_t>(i)] = (answer[3 + i / 8] >> (i % 8)) & 1;
  } else if (request.function == Function::ReadHoldingRegisters) {
    for (int i = 0; i < request.count; ++i)
      reply.words[static_cast<std::size_t>(i)] =
          static_cast<unsigned short>(word_at(answer + 3 + 2 * i));
  } else if (request.function == Function::WriteSingleRegister) {
    reply.words[0] = static_cast<unsigned short>(word_at(answer + 4));
  } else {
    reply.words[0] = static_cast<unsigned short>(request.function);
    reply.words[1] = static_cast<unsigned short>(word_at(answer + 4));
  }
  reply.outcome = Outcome::Answered;
  reply.failure = Failure::None;
  reply.reason = kAnsweredLate;
  return Late::Taken;
}

// Whether an RTU frame of the right size is a reply to the request.
bool ModbusLine::answers(const Request& request, const std::uint8_t* frame) const {
  if (frame[0] != modbus_get_slave(context_) ||
      frame[1] != static_cast<std::uint8_t>(request.function))
    return false;
  if (is_read(request.function)) return frame[2] == reply_bytes(request) - 5;
  return word_at(frame + 2) == request.address;
}

// Whatever the unit still sends is dropped until the line has been silent
// for as long as the reply would take with the gap that ends a frame; until
// something comes, for the time-out too, since a unit that answers late
// answers within that. Returns whether anything came.
bool ModbusLine::WaitForQuiet(const Request& request) {
  const double frame = (reply_bytes(request) + kFrameGapCharacters) * character_seconds_;
  double quiet = timeout_seconds_ + frame;
  pollfd port{modbus_get_socket(context_), POLLIN, 0};
  bool heard = false;
  for (int window = 0; window < kMostQuietWindows; ++window) {
    if (poll(&port, 1, static_cast<int>(std::ceil(quiet * 1000))) <= 0) break;
    modbus_flush(context_);
    heard = true;
    quiet = frame;
  }
  modbus_flush(context_);
  return heard;
}

}  // namespace controller
