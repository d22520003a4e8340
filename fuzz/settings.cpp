// The configuration and a rule file together through InitSetting: the
// configuration's text, and the rule file's text at any place of the search
// (YAML or INI by its name), or a folder there. Errors of the rule file's
// readers propagate from InitSetting by design; anything else escaping is a
// finding. Settings the device took then serve a completed cycle, so the
// engines run on the tables they built.

#include <json/reader.h>
#include <yaml-cpp/exceptions.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "device/configuration.h"
#include "device/rule_file.h"
#include "device/rule_modes.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/plugin_bench.h"

namespace {

bool parse_config(const std::string& text, Json::Value& config) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), &config, nullptr);
  } catch (const Json::Exception&) {
    return false;  // the reader's own depth limit: not the device's input
  }
}

std::string plausible_block() {
  std::ifstream in(KIVREL_SOURCE_DIR "/tests/snapshot/data/plausible.block", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The rule file at the place the input picks; the others removed.
void place_rule_file(fuzz::FuzzInput& in, const Json::Value& config) {
  std::error_code ignored;
  std::filesystem::remove_all("ini", ignored);
  int mode = 1;
  device::read_rule_mode(config, fuzz::kDeviceId, mode);
  const auto candidates =
      device::rule_file_candidates(fuzz::kDeviceId, "kivrel", device::rule_mode(mode).folder);
  const auto choice = in.take<std::uint8_t>();
  if (choice >= 2 * candidates.size()) return;  // no rule file at all
  const std::string& path = candidates[choice % candidates.size()];
  if (choice >= candidates.size())
    std::filesystem::create_directories(path);
  else
    fuzz::write_file(path, in.take_rest());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::prepare_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string block = plausible_block();
  fuzz::FuzzInput in(data, size);
  Json::Value config;
  if (!parse_config(in.take_text(), config)) return -1;  // not kept in the corpus
  place_rule_file(in, config);
  fuzz::Bench bench;
  auto& [unit, device] = bench;
  fuzz::fill_host_tables(device);
  try {
    device.InitSetting(config);
  } catch (const YAML::Exception&) {
    return 0;
  } catch (const boost::property_tree::ptree_error&) {
    return 0;
  }
  device.LoadFromCache(block);
  unit.Advance(61);
  device.LoadFromCache(block);
  return 0;
}
