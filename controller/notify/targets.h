#pragma once
// Where the controller tells people of alarms: the "notify" list of a units
// file and the --notify target, as plain values, checked before anything
// starts.

#include <json/value.h>

#include <string>
#include <vector>

namespace controller::notify {

enum class TargetType { Webhook, Email };

// What a target may be sent; a target chooses any of them.
enum class EventKind { Alarm, Communication, Command };

struct Target {
  TargetType type = TargetType::Webhook;
  std::string url;
  std::string ca;               // empty: the system's certificate authorities
  int min_level = 0;            // alarms of a lower level are not sent
  std::vector<unsigned> units;  // empty: every unit
  bool alarm = true;
  bool communication = true;
  bool command = false;
  double group_seconds = 30;  // events within this window go in one message
  // A webhook's.
  std::string secret_file;
  // An e-mail target's.
  std::string from;
  std::vector<std::string> to;
  bool starttls = true;
  std::string user;
  std::string password_file;

  bool Wants(EventKind kind) const;
  bool WantsUnit(unsigned device_id) const;
};

// One target from its JSON object; `what` names it in a refusal ("--notify",
// "FILE: \"notify\" 2"). Throws StartupError naming the member.
Target target_of(const Json::Value& object, const std::string& what);

// The targets of a units file's "notify" list; throws StartupError naming
// the file, the target's place and the member.
std::vector<Target> targets_of(const Json::Value& list, const std::string& file);

// The value of --notify: one target as a JSON object.
Target target_of_option(const std::string& text);

// For the log: the kind and where it goes, without a path or a query that
// may carry a token, nor any user name.
std::string target_label(const Target& target);

// Stays the same while the target's type, address and recipients do: the
// queue keeps each target's position under it.
std::string target_key(const Target& target);

// Whether the URL's host is this machine (127.0.0.0/8, ::1, localhost).
bool loopback_url(const std::string& url);

}  // namespace controller::notify
