#pragma once
// Where the SNMP subagent finds the master agent unless told otherwise.

namespace controller::snmp {

// The master agent's standard AgentX socket.
inline constexpr const char* kDefaultAgentxSocket = "/var/agentx/master";

}  // namespace controller::snmp
