#include "controller/snmp/subagent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <type_traits>

#include "controller/log.h"
#include "controller/snmp/mib_root.h"

// Not in net-snmp's headers, yet exported by its agent library: opens the
// session to the master agent once, 0 on success. The library's own retry
// runs at a fixed interval; the subagent runs its own, with a back-off.
extern "C" int subagent_open_master_session(void);

namespace controller::snmp {

// Oid data is handed to net-snmp as it lies in memory, with lengths computed from sizeof(oid), so
// an element of another width would corrupt names and values.
static_assert(std::is_same_v<oid, unsigned long>, "Oid holds net-snmp's oid");

// Gives 1, 2, 4, 8 and 16 s for 1 to 5 failures; the sixth doubles to 32 and is cut to 30. The
// loop ends once the limit is passed, so a large count cannot overflow, and 0 failures give 1 s.
std::chrono::seconds reconnection_delay(int failures) {
  constexpr int kLongest = 30;
  int delay = 1;
  for (int i = 1; i < failures && delay < kLongest; ++i) delay *= 2;
  return std::chrono::seconds(std::min(delay, kLongest));
}

namespace {

constexpr const char* kName = "kivrel-host";

// How long the objects built for one request serve the next ones: a walk of
// a thousand units is tens of thousands of requests, each of which would
// otherwise build them all again while the units keep changing.
constexpr auto kObjectsLifetime = std::chrono::seconds(1);

// What the library's callbacks reach; one subagent a process.
struct AgentState {
  // Set by Run before the library can call back; refresh_objects uses it without a null check.
  SnmpSink* sink = nullptr;
  // The binary searches in exactly and after depend on this order.
  std::vector<MibObject> objects;  // sorted by identifier
  std::chrono::steady_clock::time_point built;
  bool connected = false;
  // Kept apart from connected, which is also false before the first connection: this marks the
  // moment of loss once, and Run clears it.
  bool lost = false;  // the master agent went away since the last look
};
AgentState agent;

// net-snmp's own messages go to the debug log: the subagent says in its own
// words what matters.
int log_message(int, int, void* message, void*) {
  const auto* logged = static_cast<const snmp_log_message*>(message);
  std::string text = logged->msg != nullptr ? logged->msg : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) log::debug("SNMP library: " + text);
  return 0;
}

int on_connected(int, int, void*, void*) {
  agent.connected = true;
  return 0;
}

int on_disconnected(int, int, void*, void*) {
  agent.connected = false;
  agent.lost = true;
  return 0;
}

// Rebuilds only when the table is old enough and the sink reports a change. The age is tested
// first because TakeChanged clears the flag: asking earlier would lose the change. With a table
// built at 0 s and a change at 0.3 s, a request at 0.5 s gets the old table and one at 1 s the new
// one.
void refresh_objects() {
  const auto now = std::chrono::steady_clock::now();
  if (!agent.objects.empty() && now - agent.built < kObjectsLifetime) return;
  if (!agent.sink->TakeChanged()) return;
  // The flag is already cleared here, so a change flagged while the views are read leads to
  // another rebuild later.
  agent.objects = mib_objects(agent.sink->Views());
  agent.built = now;
}

// The library copies the bytes it is given, so the locals below may go out of scope after the
// call.
void set_value(netsnmp_variable_list* variable, const MibValue& value) {
  switch (value.type) {
    case MibValue::Type::Integer: {
      const long integer = static_cast<long>(value.integer);
      snmp_set_var_typed_value(variable, ASN_INTEGER, &integer, sizeof integer);
      break;
    }
    case MibValue::Type::Counter64: {
      const auto count = static_cast<unsigned long long>(value.integer);
      counter64 wide{};
      // SNMP carries the counter as two 32-bit halves: 4294967301 becomes high 1 and low 5.
      wide.high = count >> 32;
      wide.low = count & 0xFFFFFFFFu;
      snmp_set_var_typed_value(variable, ASN_COUNTER64, &wide, sizeof wide);
      break;
    }
    case MibValue::Type::OctetString:
      snmp_set_var_typed_value(variable, ASN_OCTET_STR, value.octets.data(), value.octets.size());
      break;
    case MibValue::Type::ObjectId:
      // The length is in bytes, not in sub-identifiers.
      snmp_set_var_typed_value(variable, ASN_OBJECT_ID, value.oid.data(),
                               value.oid.size() * sizeof(oid));
      break;
  }
}

// The first object not below the name is a match only if it is equal; a name between two objects
// gives null. The pointer holds until the next refresh_objects.
const MibObject* exactly(const Oid& name) {
  const auto found =
      std::lower_bound(agent.objects.begin(), agent.objects.end(), name,
                       [](const MibObject& object, const Oid& key) { return object.oid < key; });
  return found != agent.objects.end() && found->oid == name ? &*found : nullptr;
}

// Strictly greater, so a walk that sends back the last name it received moves on, and the name
// asked for need not exist.
const MibObject* after(const Oid& name) {
  const auto found =
      std::upper_bound(agent.objects.begin(), agent.objects.end(), name,
                       [](const Oid& key, const MibObject& object) { return key < object.oid; });
  return found != agent.objects.end() ? &*found : nullptr;
}

int handle_requests(netsnmp_mib_handler*, netsnmp_handler_registration*,
                    netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
  refresh_objects();
  for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
    if (request->processed) continue;
    netsnmp_variable_list* variable = request->requestvb;
    const Oid name(variable->name, variable->name + variable->name_length);
    if (info->mode == MODE_GET) {
      if (const MibObject* object = exactly(name))
        set_value(variable, object->value);
      else
        netsnmp_set_request_error(info, request, SNMP_NOSUCHINSTANCE);
    } else if (info->mode == MODE_GETNEXT) {
      // Past the last object the request is left alone: the master agent
      // goes on to the next subtree.
      if (const MibObject* object = after(name)) {
        snmp_set_var_objid(variable, object->oid.data(), object->oid.size());
        set_value(variable, object->value);
      }
    } else {
      netsnmp_set_request_error(info, request, SNMP_ERR_NOTWRITABLE);
    }
  }
  return SNMP_ERR_NOERROR;
}

// Must run before init_agent and init_snmp, which act on these settings. The callbacks are
// registered here too, so that a connection made during init_snmp is already noticed.
void configure_library(const std::string& socket) {
  // The role 1 makes the library a subagent instead of a master agent.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, socket.c_str());
  // No pings, and so no retries of the library's own.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 0);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_ROOT_ACCESS, 1);
  // Nothing read from or written to net-snmp's configuration and state
  // folders: the controller has its own settings, and the service no right
  // to write there.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  // Sends the library's messages to the logging callback, which the next line points at
  // log_message.
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, log_message, nullptr);
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_connected,
                         nullptr);
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, on_disconnected,
                         nullptr);
}

void register_module() {
  // One handler covers the whole subtree under kMibRoot, which is why handle_requests finds the
  // instances itself.
  netsnmp_handler_registration* registration = netsnmp_create_handler_registration(
      kName, handle_requests, kMibRoot, std::size(kMibRoot), HANDLER_CAN_RONLY);
  if (registration == nullptr || netsnmp_register_handler(registration) != MIB_REGISTERED_OK)
    log::error("SNMP: cannot register KIVREL-MIB with the agent library");
}

void send_notification(const std::vector<MibObject>& objects) {
  netsnmp_variable_list* variables = nullptr;
  for (const MibObject& object : objects) {
    netsnmp_variable_list* variable = snmp_varlist_add_variable(
        &variables, object.oid.data(), object.oid.size(), ASN_NULL, nullptr, 0);
    if (variable != nullptr) set_value(variable, object.value);
  }
  send_v2trap(variables);
  snmp_free_varbind(variables);
}

}  // namespace

Subagent::Subagent(SnmpSink& sink, std::string socket) : sink_(sink), socket_(std::move(socket)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  sink_.SetWake([this] { Wake(); });
}

// The order matters: the thread ends first, then the sink drops the callback that holds this
// object's pointer, and only then is the descriptor it writes to closed.
Subagent::~Subagent() {
  Stop();
  sink_.SetWake(nullptr);
  close(wake_fd_);
}

void Subagent::Start() {
  thread_ = std::thread([this] { Run(); });
}

// Does nothing before Start or on a second call. The flag is set before the wake-up, so the woken
// thread sees it. It is never cleared: a thread started afterwards would leave its loop at once.
void Subagent::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  Wake();
  thread_.join();
}

// The eventfd stays readable until Run reads it, so a wake-up sent while the thread is busy is not
// lost.
void Subagent::Wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the thread.
  if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
    log::debug(std::string("SNMP: cannot wake the subagent: ") + std::strerror(errno));
}

void Subagent::Run() {
  using Clock = std::chrono::steady_clock;
  agent.sink = &sink_;
  configure_library(socket_);
  init_agent(kName);
  register_module();
  // Reads no files, but opens the session to the master agent once.
  init_snmp(kName);

  int failures = agent.connected ? 0 : 1;
  bool warned = false;
  Clock::time_point next_attempt = Clock::now() + reconnection_delay(failures);
  const auto report = [&] {
    if (agent.connected) {
      log::info("SNMP: registered KIVREL-MIB with the master agent at " + socket_);
      warned = false;
    } else if (!warned) {
      // The library does not say why; these are the usual reasons.
      log::warning("SNMP: cannot register with the master agent at " + socket_ +
                   " (is snmpd running with \"master agentx\", and may this user use the"
                   " socket, as agentXPerms says?); trying again");
      warned = true;
    }
  };
  report();

  netsnmp_large_fd_set readable;
  netsnmp_large_fd_set_init(&readable, FD_SETSIZE);
  while (!stopping_) {
    if (agent.lost) {
      agent.lost = false;
      failures = 1;
      next_attempt = Clock::now() + reconnection_delay(failures);
      log::warning("SNMP: the master agent at " + socket_ +
                   " went away; registering again when it is back");
      warned = true;
    }
    if (!agent.connected && Clock::now() >= next_attempt) {
      if (subagent_open_master_session() == 0) {
        register_mib_reattach();
        failures = 0;
      } else {
        ++failures;
        next_attempt = Clock::now() + reconnection_delay(failures);
      }
      if (agent.connected) report();
    }
    std::size_t dropped = 0;
    if (agent.connected) {
      for (const auto& notification : sink_.TakeNotifications(dropped))
        send_notification(notification);
      if (dropped != 0)
        log::warning("SNMP: " + std::to_string(dropped) +
                     " notifications dropped while the master agent was away: too many waited");
    }

    int highest = 0;
    int block = 1;
    timeval timeout{};
    NETSNMP_LARGE_FD_ZERO(&readable);
    snmp_select_info2(&highest, &readable, &timeout, &block);
    NETSNMP_LARGE_FD_SET(wake_fd_, &readable);
    highest = std::max(highest, wake_fd_ + 1);
    // Wakes for the next attempt to reach the master agent too.
    timeval longest{};
    if (!agent.connected) {
      const auto wait = std::max(Clock::duration::zero(), next_attempt - Clock::now());
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
      longest.tv_sec = micros / 1000000;
      longest.tv_usec = micros % 1000000;
      if (block || timercmp(&longest, &timeout, <)) timeout = longest;
      block = 0;
    }
    const int ready = netsnmp_large_fd_set_select(highest, &readable, nullptr, nullptr,
                                                  block ? nullptr : &timeout);
    if (ready > 0) {
      if (NETSNMP_LARGE_FD_ISSET(wake_fd_, &readable)) {
        std::uint64_t count = 0;
        if (read(wake_fd_, &count, sizeof count) < 0 && errno != EAGAIN)
          log::debug(std::string("SNMP: wake-up: ") + std::strerror(errno));
      }
      snmp_read2(&readable);
    } else if (ready == 0) {
      snmp_timeout();
    } else if (errno != EINTR) {
      log::error(std::string("SNMP: waiting for the master agent: ") + std::strerror(errno));
    }
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
  }
  netsnmp_large_fd_set_cleanup(&readable);
  snmp_shutdown(kName);
  agent = AgentState{};
}

}  // namespace controller::snmp
