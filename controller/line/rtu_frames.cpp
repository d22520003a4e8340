#include "controller/line/rtu_frames.h"

#include "modbus/crc16.h"

namespace controller::rtu {

namespace {

constexpr std::size_t kFrameOverhead = 5;  // address, function, byte count, CRC

std::uint8_t high(int word) { return static_cast<std::uint8_t>((word >> 8) & 0xff); }
std::uint8_t low(int word) { return static_cast<std::uint8_t>(word & 0xff); }
// High byte first: 0x12, 0x34 is 0x1234.
int word_at(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

std::size_t data_bytes(const Request& request) {
  return request.function == Function::ReadCoils ? static_cast<std::size_t>(request.count + 7) / 8
                                                 : 2 * static_cast<std::size_t>(request.count);
}

}  // namespace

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

// Returns the length with the CRC. Writing 2 registers gives 7 bytes up to the byte count, 4 of
// data and 2 of CRC, 13 in all; the buffer must have room for that.
std::size_t request_frame(const Request& request, int slave, std::uint8_t* frame) {
  std::size_t length = 0;
  frame[length++] = static_cast<std::uint8_t>(slave);
  frame[length++] = static_cast<std::uint8_t>(request.function);
  frame[length++] = high(request.address);
  frame[length++] = low(request.address);
  if (request.function == Function::WriteSingleRegister) {
    frame[length++] = high(request.words[0]);
    frame[length++] = low(request.words[0]);
  } else {
    frame[length++] = high(request.count);
    frame[length++] = low(request.count);
  }
  if (request.function == Function::WriteMultipleRegisters) {
    // One byte is enough, because fits_frame limits the count to kMaxWrittenRegisters.
    frame[length++] = static_cast<std::uint8_t>(2 * request.count);
    for (int i = 0; i < request.count; ++i) {
      frame[length++] = high(request.words[static_cast<std::size_t>(i)]);
      frame[length++] = low(request.words[static_cast<std::size_t>(i)]);
    }
  }
  return modbus::append_crc(frame, length);
}

std::size_t reply_size(const Request& request) {
  // Reading 10 coils is answered with 5 + 2 = 7 bytes. A write's reply is 8: unit, function,
  // address, value or count, and CRC.
  return is_read(request.function) ? kFrameOverhead + data_bytes(request) : 8;
}

// Needs only the first two bytes. A frame from another unit or for another function is foreign,
// whatever follows.
Kind kind_of(const std::uint8_t* header, const Request& request, int slave) {
  const auto function = static_cast<std::uint8_t>(request.function);
  if (header[0] != slave) return Kind::Foreign;
  if (header[1] == function) return Kind::Reply;
  if (header[1] == (function | kExceptionBit)) return Kind::Exception;
  return Kind::Foreign;
}

std::size_t frame_size(Kind kind, const Request& request) {
  return kind == Kind::Exception ? kExceptionFrame : reply_size(request);
}

// Sizes a reply without knowing its request. 0 means that more bytes are needed: a read's reply
// shows its length only in the third byte, where a count of 4 makes 9 bytes in all.
std::size_t any_reply_size(const std::uint8_t* bytes, std::size_t have) {
  if (have < 2) return 0;
  if (bytes[1] & kExceptionBit) return kExceptionFrame;
  switch (bytes[1]) {
    case 1:
    case 2:
    case 3:
    case 4: return have < 3 ? 0 : kFrameOverhead + bytes[2];
    case 5:
    case 6:
    case 15:
    case 16: return 8;
    default: return kUnknownSize;
  }
}

bool decode_reply(const Request& request, const std::uint8_t* frame, Reply& reply) {
  const std::uint8_t* data = frame + 3;
  switch (request.function) {
    case Function::ReadCoils:
      if (frame[2] != data_bytes(request)) return false;
      for (int i = 0; i < request.count; ++i)
        reply.bits[static_cast<std::size_t>(i)] = (data[i / 8] >> (i % 8)) & 1;
      return true;
    case Function::ReadHoldingRegisters:
      if (frame[2] != data_bytes(request)) return false;
      for (int i = 0; i < request.count; ++i)
        reply.words[static_cast<std::size_t>(i)] =
            static_cast<unsigned short>(word_at(data + 2 * i));
      return true;
    case Function::WriteSingleRegister:
    case Function::WriteMultipleRegisters:
      if (word_at(frame + 2) != request.address) return false;
      if (request.function == Function::WriteSingleRegister) {
        reply.words[0] = static_cast<unsigned short>(word_at(frame + 4));
      } else {
        reply.words[0] = static_cast<unsigned short>(request.function);
        reply.words[1] = static_cast<unsigned short>(word_at(frame + 4));
      }
      return true;
  }
  return false;
}

}  // namespace controller::rtu
