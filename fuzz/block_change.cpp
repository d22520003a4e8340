// A stored change as the history reads it, applied to a block of any length:
// in bits (this layout) or as runs (layouts 1 to 4). A change in bits that is
// taken is the one the writer codes for the block it gives: nothing else
// reads as a change.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "controller/outputs/block_change.h"
#include "fuzz/support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  std::string block(static_cast<std::size_t>(in.take_in(0, 600)), '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
  const bool runs = in.take_bool();
  const std::string change = in.take_rest();
  const std::string previous = block;
  if (runs) {
    controller::apply_runs(block, change);
    return 0;
  }
  if (!controller::apply_change(block, change)) return 0;
  std::string coded;
  controller::encode_change(previous, block, coded);
  if (coded != change) std::abort();
  return 0;
}
