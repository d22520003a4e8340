// A configuration's "hostSetting": any configuration text the controller
// accepts (a JSON object), applied to a device's host tables.

#include <cstdint>
#include <string>

#include "controller/host_setting.h"
#include "controller/input_text.h"
#include "controller/startup_error.h"
#include "fuzz/support/controller_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::Value config;
  std::string reason;
  if (!controller::parse_json(std::string(reinterpret_cast<const char*>(data), size), config,
                              reason) ||
      !config.isObject())
    return 0;
  Kivrel device;
  fuzz::expect_refusal_or_success([&] { controller::apply_host_setting(device, config); });
  return 0;
}
