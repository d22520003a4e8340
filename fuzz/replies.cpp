// The polling state machine driven by a line that answers anything: cycles
// started at any time, replies of any content and length, failures, replies
// no request asked for, commands between and during cycles, cached blocks
// and the clock moving on.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "fuzz/support/device_target.h"

namespace {

enum Step : std::uint8_t {
  Refresh,
  Reply,
  StandardReply,
  Fail,
  Command,
  Tick,
  Cache,
  Query,
  kSteps
};

void reply(fuzz::FuzzInput& in, test_support::ScriptedUnit& unit, Kivrel& device) {
  unit.pending.reset();
  // The buffer's size caps the copy; a shorter run overwrites only the front and leaves earlier
  // contents behind it.
  const std::string bits = in.take_bytes(sizeof device.bit_buf_);
  std::memcpy(device.bit_buf_, bits.data(), bits.size());
  const std::string words = in.take_bytes(sizeof device.reg_buf_);
  std::memcpy(device.reg_buf_, words.data(), words.size());
  // Both arguments come from the input, so the count need not match the bytes just copied.
  device.process_payload(in.take<std::int32_t>(), in.take<std::uint16_t>());
}

void standard_reply(test_support::ScriptedUnit& unit, Kivrel& device) {
  if (!unit.pending) return;
  unit.Answer(device);
}

void command(fuzz::FuzzInput& in, Kivrel& device) {
  constexpr int kCodes[] = {100, 102, 106, 110, 206, 210, 320, 801, 500};
  const int code = kCodes[in.take<std::uint8_t>() % std::size(kCodes)];
  const std::string bytes = in.take_bytes(64);
  const std::vector<char> payload(bytes.begin(), bytes.end());
  std::vector<unsigned char> out(code == 801 ? 1 << 17 : 4);
  int used = 0;
  device.DeviceIoControl(code, payload.empty() ? nullptr : payload.data(),
                         static_cast<int>(payload.size()), out.data(), static_cast<int>(out.size()),
                         used);
}

}  // namespace

void fuzz::drive_device(FuzzInput& in, int mode, test_support::ScriptedUnit& unit, Kivrel& device) {
  device.b_mode_ = mode;
  for (int steps = 0; steps < 256 && !in.empty(); ++steps) {
    switch (in.take<std::uint8_t>() % kSteps) {
      case Refresh: device.RefreshStatus(); break;
      case Reply: reply(in, unit, device); break;
      case StandardReply: standard_reply(unit, device); break;
      case Fail:
        unit.pending.reset();
        device.on_error();
        break;
      case Command: command(in, device); break;
      case Tick: unit.Advance(in.take<std::uint16_t>()); break;
      case Cache: device.LoadFromCache(in.take_exactly(sizeof device.data_)); break;
      case Query: ask_value(device); break;
      default: break;
    }
  }
}
