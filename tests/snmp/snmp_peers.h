#pragma once
// The SNMP side of a test, real and on loopback: Debian's snmpd as the
// AgentX master agent (its socket in the test's folder, a UDP port on
// 127.0.0.1 that was free, an SNMPv3 user with authentication and privacy,
// notifications to a trap sink), snmptrapd as that sink, and snmpwalk as
// the manager, all reading KIVREL-MIB and the base modules of the build
// tree.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/simulator/process.h"

namespace snmp_test {

// snmptrapd on a free UDP port, writing each notification as one line:
// "NAME = VALUE" for each variable, separated by tabs. Traps() holds the
// notifications of KIVREL-MIB only.
class TrapSink {
 public:
  explicit TrapSink(const std::string& directory);
  int port() const { return port_; }
  std::vector<std::string> Traps() const;
  // Waits until `count` notifications came, at most `limit`.
  std::vector<std::string> WaitForTraps(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  std::string log_;
  int port_;
  std::unique_ptr<sim_test::Process> process_;
};

// snmpd as the master agent; stopped and started again on the same socket
// and port.
class MasterAgent {
 public:
  // configuration: what snmpd.conf says before the test's own lines (its
  // socket, state folder, SNMPv3 user and trap sink, which come after).
  MasterAgent(const std::string& directory, int trap_port,
              const std::string& configuration = "master agentx\nrouser nms priv\n");
  ~MasterAgent();

  // Returns when snmpd answers.
  void Start();
  void Stop();
  const std::string& socket() const { return socket_; }
  // snmpwalk of `object` as the SNMPv3 user, each line "NAME.INDEX = VALUE"
  // (no types, no units).
  std::vector<std::string> Walk(const std::string& object) const;
  // The same over SNMPv2c with `community`.
  std::vector<std::string> WalkV2c(const std::string& community, const std::string& object) const;

 private:
  std::vector<std::string> Walked(std::vector<std::string> security,
                                  const std::string& object) const;

  std::string directory_;
  std::string socket_;
  int port_;
  std::unique_ptr<sim_test::Process> process_;
};

// The value of "NAME = VALUE" in `lines` whose name is `name`; "-" when none.
std::string value_of(const std::vector<std::string>& lines, const std::string& name);

}  // namespace snmp_test
