#pragma once
// One unit: its device, the host's side of it, and every call the controller
// makes into the device, recorded in the trace when there is one.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/call_trace.h"
#include "controller/cycle_rows.h"
#include "controller/plugin_library.h"
#include "controller/unit_services.h"
#include "controller/unit_config.h"
#include "host/runtime/tracing_services.h"

namespace controller {

struct IoctlResult {
  int result = 0;
  int out_used = 0;
};

class Unit {
 public:
  // trace: null for no trace; name_in_trace: records name the unit.
  Unit(UnitConfig unit_config, const PluginLibrary& plugin, TraceFile* trace, bool name_in_trace,
       bool keeps_history);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // Fills the host tables and initialises the device with its data id and
  // configuration; throws StartupError when the device refuses or raises.
  void Initialise();

  int RefreshStatus();
  int ProcessPayload(int state, unsigned length);
  int OnError();
  // out must not be empty; its size is the out_len handed to the device.
  IoctlResult DeviceIoControl(int code, const std::string& payload, std::vector<char>& out);
  bool LoadFromCache(const std::string& block);

  const UnitConfig& unit_config() const { return unit_config_; }
  const std::string& prefix() const { return prefix_; }
  SPModbus& device() { return *device_; }
  UnitServices& services() { return services_; }
  // The history rows of the cycle under way.
  CycleRows& rows() { return rows_; }

 private:
  template <class Call>
  auto Traced(const char* name, Json::Value args, Call&& call) -> decltype(call());

  UnitConfig unit_config_;
  std::string prefix_;
  CycleRows rows_;
  UnitServices services_;
  std::optional<CallTrace> trace_;
  std::optional<host::TracingServices> tracing_;
  std::unique_ptr<SPModbus> device_;
};

}  // namespace controller
