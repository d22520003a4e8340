// The text of --ioctl CODE[:FORM:PAYLOAD], parsed as the command line does.

#include <cstdint>
#include <string>

#include "controller/ioctl_command.h"
#include "controller/startup_error.h"
#include "fuzz/support/controller_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::expect_refusal_or_success([&] { controller::parse_ioctl(text); });
  return 0;
}
