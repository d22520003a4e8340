#pragma once
// Modbus RTU frames as the controller sends and reads them: the unit's
// address, the PDU and the CRC, with no transaction id, so that a reply says
// which request it answers only by its address, function and size.

#include <cstddef>
#include <cstdint>

#include "controller/line/line.h"
#include "controller/line/request.h"

namespace controller::rtu {

inline constexpr std::size_t kMaxFrame = 256;
inline constexpr std::size_t kExceptionFrame = 5;
inline constexpr std::uint8_t kExceptionBit = 0x80;
inline constexpr int kHighestSlave = 247;

// Whether the request fits a frame and the device's buffers.
bool fits_frame(const Request& request);

// Writes the request's frame for the unit at `slave`; returns its size.
std::size_t request_frame(const Request& request, int slave, std::uint8_t* frame);

// The size of the reply frame that answers the request.
std::size_t reply_size(const Request& request);

enum class Kind {
  Reply,      // the request's function from its unit
  Exception,  // the request's function, refused by its unit
  Foreign,    // another unit's frame, or another function's
};

// What the frame that begins with these two bytes is, for the request.
Kind kind_of(const std::uint8_t* header, const Request& request, int slave);

// The frame size a frame of that kind has.
std::size_t frame_size(Kind kind, const Request& request);

// The size of the reply frame of any unit and function that begins at
// bytes: 0 while more bytes are needed to tell, kUnknownSize for a function
// whose replies are not known here.
inline constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
std::size_t any_reply_size(const std::uint8_t* bytes, std::size_t have);

// Reads a reply frame of reply_size(request) bytes, its CRC checked, into
// reply's bits or words; false when its byte count or echoed address does
// not answer the request.
bool decode_reply(const Request& request, const std::uint8_t* frame, Reply& reply);

}  // namespace controller::rtu
