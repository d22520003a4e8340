#pragma once
// Test doubles for the host: a scripted unit at the other end of the line,
// with a clock the test sets, and a log of every call the device makes into
// the host, recorded in the trace format of the host runtime.

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/runtime/tracing_services.h"
#include "host/services.h"

namespace test_support {

// 2024-03-05 08:07:09, the time every test starts at.
boost::posix_time::ptime start_time();

struct Request {
  enum class Kind { ReadBits, ReadRegisters, WriteRegister, WriteRegisters };
  Kind kind;
  int address;
  int count;                         // bits or registers read or written; 1 for a single write
  std::vector<std::uint16_t> words;  // values written

  bool operator==(const Request& other) const;
};

// Plays the unit: remembers the one request outstanding and answers it only
// when the test says so, never from inside the request call.
class ScriptedUnit : public host::Services {
 public:
  // Fills the device's reply buffers for a request; the default answers a
  // read with fill_pattern and a write with its standard echo.
  using Responder = std::function<void(SPModbus&, const Request&)>;

  boost::posix_time::ptime now = start_time();
  bool batch_result = false;
  std::optional<Request> pending;
  std::vector<Request> requests;
  Responder responder;

  boost::posix_time::ptime LocalTime() override { return now; }
  void ReadBits(SPModbus& device, int address, int count) override;
  void ReadRegisters(SPModbus& device, int address, int count) override;
  void WriteRegister(SPModbus& device, int address, int value) override;
  void WriteRegisters(SPModbus& device, int address, int count,
                      const unsigned short* words) override;
  bool DoBatchCheckThreshold(VelkVDevice& device, const std::vector<rule_value>& values) override;

  // Answers the outstanding request; returns what process_payload returned.
  int Answer(SPModbus& device);
  // Starts a cycle and answers every request until none is outstanding;
  // returns the results of process_payload in order.
  std::vector<int> RunCycle(SPModbus& device);

  void Advance(long seconds) { now += boost::posix_time::seconds(seconds); }

 private:
  void Issue(Request request);
};

// The standard answer: for a read, a byte pattern unique to the request's
// step; for a write, the echo that Modbus sends back.
void standard_reply(SPModbus& device, const Request& request);
// The byte every bit of a read starting at address gets, and the word a
// register gets, so each block's bytes can be told apart.
std::uint8_t bit_pattern(int address, int index);
std::uint16_t register_pattern(int address, int index);

// A scripted unit and a trace of every call into the host, attached to one
// device.
class HostDouble {
 public:
  HostDouble();

  void Attach(VelkVDevice& device) { device.AttachServices(&tracing); }
  // The names of the recorded calls, in order.
  std::vector<std::string> CallNames() const;
  // The recorded calls with the given name.
  std::vector<Json::Value> Calls(const std::string& name) const;

  ScriptedUnit unit;
  std::vector<Json::Value> calls;
  // A call of this name throws std::runtime_error as it is made.
  std::string throw_on;
  host::TracingServices tracing;
};

}  // namespace test_support
