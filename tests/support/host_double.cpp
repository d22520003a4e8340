#include "tests/support/host_double.h"

#include <stdexcept>

namespace test_support {

boost::posix_time::ptime start_time() {
  using namespace boost::posix_time;
  return ptime(boost::gregorian::date(2024, 3, 5), hours(8) + minutes(7) + seconds(9));
}

bool Request::operator==(const Request& other) const {
  return kind == other.kind && address == other.address && count == other.count &&
         words == other.words;
}

// For non-negative arguments the result lies between 1 and 251, so a filled byte differs from a
// zeroed one. Address 10, index 2 gives 96 % 251 + 1 = 97.
std::uint8_t bit_pattern(int address, int index) {
  return static_cast<std::uint8_t>((address * 7 + index * 13) % 251 + 1);
}

// The cast keeps the low 16 bits: address 8005, index 0 gives 248156, stored as 51548. A step of
// 257 changes both bytes between neighbouring registers.
std::uint16_t register_pattern(int address, int index) {
  return static_cast<std::uint16_t>(address * 31 + index * 257 + 1);
}

void standard_reply(SPModbus& device, const Request& request) {
  switch (request.kind) {
    case Request::Kind::ReadBits:
      for (int i = 0; i < request.count; ++i) device.bit_buf_[i] = bit_pattern(request.address, i);
      break;
    case Request::Kind::ReadRegisters:
      for (int i = 0; i < request.count; ++i)
        device.reg_buf_[i] = register_pattern(request.address, i);
      break;
    case Request::Kind::WriteRegister: device.reg_buf_[0] = request.words.at(0); break;
    case Request::Kind::WriteRegisters:
      device.reg_buf_[0] = 16;
      device.reg_buf_[1] = static_cast<std::uint16_t>(request.count);
      break;
  }
}

void ScriptedUnit::Issue(Request request) {
  // The log takes its copy first, because the move below may empty the request's words.
  requests.push_back(request);
  pending = std::move(request);
}

void ScriptedUnit::ReadBits(SPModbus&, int address, int count) {
  Issue({Request::Kind::ReadBits, address, count, {}});
}

void ScriptedUnit::ReadRegisters(SPModbus&, int address, int count) {
  Issue({Request::Kind::ReadRegisters, address, count, {}});
}

void ScriptedUnit::WriteRegister(SPModbus&, int address, int value) {
  Issue({Request::Kind::WriteRegister, address, 1, {static_cast<std::uint16_t>(value)}});
}

void ScriptedUnit::WriteRegisters(SPModbus&, int address, int count, const unsigned short* words) {
  Issue({Request::Kind::WriteRegisters, address, count,
         std::vector<std::uint16_t>(words, words + count)});
}

bool ScriptedUnit::DoBatchCheckThreshold(VelkVDevice&, const std::vector<rule_value>&) {
  return batch_result;
}

int ScriptedUnit::Answer(SPModbus& device) {
  if (!pending) throw std::logic_error("no request outstanding");
  // Copied and cleared before the device runs, since process_payload may issue the next request
  // and a later reset would discard it.
  const Request request = *pending;
  pending.reset();
  (responder ? responder : standard_reply)(device, request);
  return device.process_payload(0, static_cast<unsigned>(request.count));
}

std::vector<int> ScriptedUnit::RunCycle(SPModbus& device) {
  std::vector<int> results;
  device.RefreshStatus();
  while (pending) results.push_back(Answer(device));
  return results;
}

HostDouble::HostDouble()
    : tracing(unit, [this](const Json::Value& call) {
        // Logged before the throw, so a failing call still appears in calls.
        calls.push_back(call);
        if (call["call"].asString() == throw_on)
          throw std::runtime_error("host call failed: " + throw_on);
      }) {}

std::vector<std::string> HostDouble::CallNames() const {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call["call"].asString());
  return names;
}

std::vector<Json::Value> HostDouble::Calls(const std::string& name) const {
  std::vector<Json::Value> found;
  for (const auto& call : calls)
    if (call["call"].asString() == name) found.push_back(call);
  return found;
}

}  // namespace test_support
