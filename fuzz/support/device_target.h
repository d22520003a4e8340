#pragma once
// The entry points of a fuzz target that drives one device on a scripted
// unit, for the target's one source file to include: the process is
// prepared once, and each input gets a fresh device and the rule mode its
// first byte picks. The target defines fuzz::drive_device, the rest of the
// input's work.

#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/plugin_bench.h"

namespace fuzz {

void drive_device(FuzzInput& in, int mode, test_support::ScriptedUnit& unit, Kivrel& device);

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::prepare_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const int mode = fuzz::mode_of(in.take<std::uint8_t>());
  fuzz::Bench bench;
  fuzz::drive_device(in, mode, bench.unit, bench.device);
  return 0;
}
