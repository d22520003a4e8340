#include "controller/poller/unit.h"

#include <algorithm>

#include "controller/device_output.h"
#include "controller/host_setting.h"
#include "controller/startup_error.h"
#include "host/runtime/tracing_services.h"

namespace controller {

namespace {

// Closes a traced call also when the device raises out of it.
struct CallEnd {
  CallTrace* trace;
  ~CallEnd() {
    if (trace != nullptr) trace->End();
  }
};

// The arguments of a traced call are made only when there is a trace.
Json::Value no_args() { return Json::Value(Json::arrayValue); }

}  // namespace

Unit::Unit(UnitConfig unit_config, const PluginLibrary& plugin, TraceFile* trace,
           bool name_in_trace, Sink& outputs)
    : unit_config_(std::move(unit_config)),
      prefix_("unit " + std::to_string(unit_config_.device_id) + ": "),
      services_(unit_config_.device_id, outputs),
      device_(plugin.CreateDevice()) {
  if (trace != nullptr) {
    // trace_ has to be filled before tracing_, whose callback dereferences it for each service
    // call it reports. With a trace the device talks to tracing_, which wraps services_; otherwise
    // it talks to services_ directly.
    trace_.emplace(*trace,
                   name_in_trace ? std::optional<unsigned>(unit_config_.device_id) : std::nullopt);
    tracing_.emplace(services_, [this](const Json::Value& call) { trace_->Record(call); });
    device_->AttachServices(&*tracing_);
  } else {
    device_->AttachServices(&services_);
  }
}

// device_ is the last member and so is destroyed first, while the services attached to it still
// exist.
Unit::~Unit() = default;

// Works once per unit, since the configuration is emptied at the end. The host setting is applied
// before Init, so the device can already rely on it there. A false result and a raised
// std::exception both end as StartupError, the latter with the device's own message.
void Unit::Initialise() {
  apply_host_setting(*device_, unit_config_.config);
  const DeviceOutput::Speaking speaking(prefix_);
  bool accepted = false;
  try {
    accepted = device_->Init({}, unit_config_.device_id, unit_config_.config);
  } catch (const std::exception& error) {
    throw StartupError(prefix_ + "the device refused its configuration: " + error.what());
  }
  if (!accepted) throw StartupError(prefix_ + "the device refused its configuration");
  // The device keeps what it needs of it; nothing reads it again.
  unit_config_.config = Json::Value();
}

template <class Args, class Call>
auto Unit::Traced(const char* name, Args&& args, Call&& call) -> decltype(call()) {
  const DeviceOutput::Speaking speaking(prefix_);
  if (!trace_) return call();
  // Begin comes before the call, so that service calls the device makes meanwhile are recorded
  // inside it.
  const std::size_t slot = trace_->Begin(name, args());
  // Ends the record on leaving the scope: after the result is stored, or without a result when the
  // device raises.
  const CallEnd end{&*trace_};
  const auto result = call();
  trace_->Call(slot)["result"] = result;
  return result;
}

int Unit::RefreshStatus() {
  return Traced("RefreshStatus", no_args, [this] { return device_->RefreshStatus(); });
}

// The buffers are filled before process_payload, which is given only a state and a length. The
// state is the one saved when the request was issued, not the device's present one. The reply must
// already hold as many bits or words as the request calls for; nothing is checked here.
int Unit::Deliver(const PendingRequest& pending, const Reply& reply) {
  const Request& request = pending.request;
  if (request.function == Function::ReadCoils)
    std::copy_n(reply.bits.begin(), request.count, device_->bit_buf_);
  else
    std::copy_n(reply.words.begin(), reply_words(request), device_->reg_buf_);
  return ProcessPayload(pending.state, reply_length(request));
}

int Unit::ProcessPayload(int state, unsigned length) {
  return Traced(
      "process_payload",
      [&] {
        return host::args_of({state, length});
      },
      [&] { return device_->process_payload(state, length); });
}

int Unit::OnError() {
  return Traced("on_error", no_args, [this] { return device_->on_error(); });
}

bool Unit::LoadFromCache(const std::string& block) {
  return Traced(
      "LoadFromCache",
      [&] {
        return host::args_of({host::hex(block.data(), block.size()), Json::UInt64(block.size())});
      },
      [&] { return device_->LoadFromCache(block); });
}

// An empty payload reaches the device as a null pointer with length 0. out_used is passed on just
// as the device set it, so a caller must compare it with out.size() before reading that many
// bytes.
IoctlResult Unit::DeviceIoControl(int code, const std::string& payload, std::vector<char>& out) {
  IoctlResult outcome;
  const void* in = payload.empty() ? nullptr : payload.data();
  const int in_len = static_cast<int>(payload.size());
  const int out_len = static_cast<int>(out.size());
  const auto call = [&] {
    return device_->DeviceIoControl(code, in, in_len, out.data(), out_len, outcome.out_used);
  };
  if (!trace_) {
    outcome.result = call();
    return outcome;
  }
  const std::size_t slot = trace_->Begin(
      "DeviceIoControl", host::args_of({code, host::hex(payload.data(), payload.size()), out_len}));
  const CallEnd end{&*trace_};
  outcome.result = call();
  Json::Value& record = trace_->Call(slot);
  record["result"] = outcome.result;
  record["out_used"] = outcome.out_used;
  // Bytes are recorded only for an out_used from 1 to out_len. With a buffer of 256, an out_used
  // of 300 is recorded as a number but with an empty "out", since reading 300 bytes would overrun
  // the buffer.
  const bool readable = outcome.out_used > 0 && outcome.out_used <= out_len;
  record["out"] = readable ? host::hex(out.data(), static_cast<std::size_t>(outcome.out_used)) : "";
  return outcome;
}

}  // namespace controller
