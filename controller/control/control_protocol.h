#pragma once
// The control socket's protocol: one JSON object per line each way.
//
// Requests:
//   {"request": "command", "command": "supply-temp 22.5", "unit": 1}
//   {"request": "status"}       {"request": "alarms"}
//   {"request": "values", "unit": 1}   {"request": "snapshot", "unit": 1}
// "unit" (a device id) may be left out when the controller has one unit, and
// for status and alarms, which then cover every unit. Any request may carry
// an "id", which its reply repeats.
// Replies: {"ok": true, ...} with the request's members, or
// {"ok": false, "error": "..."}.

#include <json/value.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace controller {

// The longest request line, without its line feed.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;

enum class RequestKind { Command, Status, Values, Alarms, Snapshot };

struct ControlRequest {
  RequestKind kind = RequestKind::Status;
  std::optional<unsigned> unit;
  std::string command;  // for RequestKind::Command
};

struct ParsedRequest {
  std::optional<ControlRequest> request;  // none: refused, and error says why
  std::string error;
  Json::Value id;  // the request's "id", null when it had none
};

// One request line, without its line feed. Never throws.
ParsedRequest parse_control_request(std::string_view line);

// The request as a line, for the client.
std::string request_line(const ControlRequest& request);

// A reply line (without its line feed) for a refused request.
std::string error_reply(const std::string& error, const Json::Value& id = Json::Value());

// The reply as a line: reply with "ok" and the request's id added.
std::string ok_reply(Json::Value reply, const Json::Value& id);
// The same for a reply that carries the device's snapshot document, its
// numbers written as the device writes them.
std::string snapshot_reply(Json::Value reply, const Json::Value& id);

}  // namespace controller
