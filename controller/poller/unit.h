#pragma once
// One unit: its device, the host's side of it, and every call the controller
// makes into the device, recorded in the trace when there is one.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/line/line.h"
#include "controller/outputs/call_trace.h"
#include "controller/outputs/sink.h"
#include "controller/plugin_library.h"
#include "controller/poller/pending_request.h"
#include "controller/poller/unit_services.h"
#include "controller/unit_config.h"
#include "host/runtime/tracing_services.h"

namespace controller {

struct IoctlResult {
  int result = 0;
  int out_used = 0;
};

class Unit {
 public:
  // trace: null for no trace; name_in_trace: records name the unit; outputs
  // hear of the unit's alarm changes and analog values.
  Unit(UnitConfig unit_config, const PluginLibrary& plugin, TraceFile* trace, bool name_in_trace,
       Sink& outputs);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // Fills the host tables and initialises the device with its data id and
  // configuration, which the unit then lets go; throws StartupError when the
  // device refuses or raises.
  void Initialise();

  int RefreshStatus();
  // Copies the reply into the device's buffers and hands it to the device
  // with process_payload.
  int Deliver(const PendingRequest& request, const Reply& reply);
  int OnError();
  // out must not be empty; its size is the out_len handed to the device.
  IoctlResult DeviceIoControl(int code, const std::string& payload, std::vector<char>& out);
  bool LoadFromCache(const std::string& block);

  const UnitConfig& unit_config() const { return unit_config_; }
  const std::string& prefix() const { return prefix_; }
  SPModbus& device() { return *device_; }
  UnitServices& services() { return services_; }

 private:
  int ProcessPayload(int state, unsigned length);
  template <class Args, class Call>
  auto Traced(const char* name, Args&& args, Call&& call) -> decltype(call());

  UnitConfig unit_config_;
  std::string prefix_;
  UnitServices services_;
  std::optional<CallTrace> trace_;
  std::optional<host::TracingServices> tracing_;
  std::unique_ptr<SPModbus> device_;
};

}  // namespace controller
