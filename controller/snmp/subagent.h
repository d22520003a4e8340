#pragma once
// The AgentX subagent: on a thread of its own, it registers KIVREL-MIB with
// the system's SNMP agent (snmpd with "master agentx"), answers its requests
// from what the SNMP sink and the status board hold, and hands the sink's
// notifications to the master agent, whose configuration decides where they
// go. A master agent that is not there, or goes away, is one warning; the
// subagent registers again when it is back, trying after 1 s, then twice as
// long each time up to 30 s. Polling never waits for any of it.
//
// net-snmp's agent library keeps its state in globals: one subagent a
// process.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "controller/snmp/snmp_options.h"
#include "controller/snmp/snmp_sink.h"

namespace controller::snmp {

// The wait before the next attempt to reach the master agent, after
// `failures` attempts in a row failed.
std::chrono::seconds reconnection_delay(int failures);

class Subagent {
 public:
  // socket: the master agent's AgentX address, a Unix-domain socket's path
  // or net-snmp's "tcp:HOST:PORT".
  Subagent(SnmpSink& sink, std::string socket);
  Subagent(const Subagent&) = delete;
  Subagent& operator=(const Subagent&) = delete;
  ~Subagent();

  void Start();
  void Stop();

 private:
  void Run();
  void Wake();

  SnmpSink& sink_;
  const std::string socket_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace controller::snmp
