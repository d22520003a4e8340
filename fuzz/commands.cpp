// Control commands as a host gives them: every code the device handles and
// others, any payload, payload length and output buffer size, in each rule
// mode, on a device fresh or after a completed cycle; each write the device
// issues is answered with the echo, a wrong echo or a failure.

#include <cstdint>
#include <iterator>
#include <vector>

#include "fuzz/support/device_target.h"

namespace {

// The codes the device handles itself, and one it passes on.
constexpr int kCodes[] = {100, 102, 106, 110, 206, 210, 310, 320, 801, 803, 500};

int take_code(fuzz::FuzzInput& in) {
  const auto choice = in.take<std::uint8_t>();
  if (choice < 240) return kCodes[choice % std::size(kCodes)];
  return in.take<std::int32_t>();
}

// The payload in a buffer of exactly its size, so that reading past it shows.
struct Payload {
  std::vector<char> bytes;
  const void* in = nullptr;
  int in_len = 0;
};

Payload take_payload(fuzz::FuzzInput& in) {
  Payload payload;
  const auto form = in.take<std::uint8_t>() % 4;
  const std::string bytes = in.take_bytes(4096);
  payload.bytes.assign(bytes.begin(), bytes.end());
  payload.in = payload.bytes.empty() ? nullptr : payload.bytes.data();
  payload.in_len = static_cast<int>(payload.bytes.size());
  switch (form) {
    case 1: payload.in_len = -1 - in.take<std::uint8_t>(); break;   // negative length
    case 2: payload.in_len = in.take_in(0, payload.in_len); break;  // shorter than the buffer
    case 3:
      payload.in = nullptr;
      payload.in_len = in.take<std::int16_t>();
      break;  // no payload
    default: break;
  }
  return payload;
}

void answer_write(fuzz::FuzzInput& in, test_support::ScriptedUnit& unit, Kivrel& device) {
  if (!unit.pending) return;
  const test_support::Request request = *unit.pending;
  unit.pending.reset();
  switch (in.take<std::uint8_t>() % 3) {
    case 0: test_support::standard_reply(device, request); break;
    case 1:
      device.reg_buf_[0] = in.take<std::uint16_t>();
      device.reg_buf_[1] = in.take<std::uint16_t>();
      break;
    default: device.on_error(); return;
  }
  device.process_payload(0, static_cast<unsigned>(request.count));
}

}  // namespace

void fuzz::drive_device(FuzzInput& in, int mode, test_support::ScriptedUnit& unit, Kivrel& device) {
  device.b_mode_ = mode;
  if (in.take_bool()) unit.RunCycle(device);
  for (int commands = 0; commands < 16 && !in.empty(); ++commands) {
    const int code = take_code(in);
    const Payload payload = take_payload(in);
    const int out_len = in.take<std::int16_t>();
    std::vector<unsigned char> out(out_len > 0 ? static_cast<std::size_t>(out_len) : 0);
    int out_used = 0;
    device.DeviceIoControl(code, payload.in, payload.in_len, out.empty() ? nullptr : out.data(),
                           out_len, out_used);
    answer_write(in, unit, device);
  }
}
