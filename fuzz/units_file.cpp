// The units file of --units: any content, read as the controller reads it,
// with the unit configurations and plug-in defaults it names.

#include <cstdint>
#include <string>

#include "controller/startup_error.h"
#include "controller/unit_config.h"
#include "fuzz/support/controller_texts.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::prepare_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_file("units.json", std::string(reinterpret_cast<const char*>(data), size));
  controller::RunOptions options;
  options.units = "units.json";
  fuzz::expect_refusal_or_success([&] { controller::run_units_of(options, "kivrel.so"); });
  return 0;
}
