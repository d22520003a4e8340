#pragma once
// Reading what a run of kivrel-host left: its arguments, trace and history.

#include <json/value.h>

#include <string>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"

namespace controller_test {

// The program, the plug-in and a TCP line to the server, then more.
std::vector<std::string> host_args(const ScriptedServer& server,
                                   const std::vector<std::string>& more);
// The 24 requests of one polling cycle, as the server sees them.
std::vector<ServedRequest> cycle_requests(int unit_id);

std::vector<Json::Value> trace_of(const WorkDir& dir, const std::string& name);
std::vector<std::string> names_of(const std::vector<Json::Value>& trace);
std::vector<Json::Value> calls_named(const std::vector<Json::Value>& trace,
                                     const std::string& name);
// The records of one kind that `kivrel-host history FILE --json` prints.
std::vector<Json::Value> history_records(const WorkDir& dir, const std::string& file,
                                         const std::string& kind);

}  // namespace controller_test
