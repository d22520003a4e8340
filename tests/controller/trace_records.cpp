#include "tests/controller/trace_records.h"

#include <json/reader.h>

#include "kivrel/link/register_map.h"

namespace controller_test {

namespace {

std::vector<Json::Value> json_lines(const std::string& text) {
  std::vector<Json::Value> records;
  for (const auto& line : lines_of(text)) {
    Json::Value record;
    if (Json::Reader().parse(line, record)) records.push_back(record);
  }
  return records;
}

}  // namespace

std::vector<std::string> host_args(const ScriptedServer& server,
                                   const std::vector<std::string>& more) {
  std::vector<std::string> args = {KIVREL_HOST_PATH,
                                   "--plugin",
                                   KIVREL_PLUGIN_PATH,
                                   "--tcp",
                                   "127.0.0.1:" + std::to_string(server.port()),
                                   "--interval",
                                   "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<ServedRequest> cycle_requests(int unit_id) {
  std::vector<ServedRequest> requests;
  for (const auto& block : kivrel::link::kPolledBlocks)
    requests.push_back(
        {unit_id, block.space == kivrel::link::Space::Bit ? 1 : 3, block.first, block.count});
  return requests;
}

std::vector<Json::Value> trace_of(const WorkDir& dir, const std::string& name) {
  return json_lines(dir.Read(name));
}

std::vector<std::string> names_of(const std::vector<Json::Value>& trace) {
  std::vector<std::string> names;
  for (const auto& call : trace) names.push_back(call["call"].asString());
  return names;
}

std::vector<Json::Value> calls_named(const std::vector<Json::Value>& trace,
                                     const std::string& name) {
  std::vector<Json::Value> calls;
  for (const auto& call : trace)
    if (call["call"] == name) calls.push_back(call);
  return calls;
}

std::vector<Json::Value> history_records(const WorkDir& dir, const std::string& file,
                                         const std::string& kind) {
  // Nothing but the printed text is used here, so a listing without output gives an empty vector,
  // just like one without records of this kind.
  const Finished listing = run_program(dir, {KIVREL_HOST_PATH, "history", file, "--json"});
  std::vector<Json::Value> records;
  for (const auto& record : json_lines(listing.out))
    if (record["kind"] == kind) records.push_back(record);
  return records;
}

}  // namespace controller_test
