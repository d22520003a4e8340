#include "controller/notify/targets.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <optional>

#include "controller/input_text.h"
#include "controller/notify/signature.h"
#include "controller/startup_error.h"

namespace controller::notify {

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
  throw StartupError(what + ": " + why);
}

std::string text_of(const Json::Value& value, const char* name) {
  if (!value.isString() || value.asString().empty())
    throw StartupError(std::string("\"") + name + "\" must be a non-empty text");
  return value.asString();
}

bool bool_of(const Json::Value& value, const char* name) {
  if (!value.isBool()) throw StartupError(std::string("\"") + name + "\" must be true or false");
  return value.asBool();
}

// A value that is no text becomes "", which matches neither kind and ends in the same refusal.
// target_of calls this twice for one object, so it has to stay a plain assignment.
void read_type(Target& t, const Json::Value& v) {
  const std::string type = v.isString() ? v.asString() : "";
  if (type == "webhook")
    t.type = TargetType::Webhook;
  else if (type == "email")
    t.type = TargetType::Email;
  else
    throw StartupError("\"type\" must be \"webhook\" or \"email\"");
}

void read_units(Target& t, const Json::Value& v) {
  // An empty list is refused because empty units mean every unit to WantsUnit.
  if (!v.isArray() || v.empty()) throw StartupError("\"units\" must be a list of device ids");
  for (const auto& id : v) {
    // The range is checked before the cast, which would otherwise wrap: 4294967296 would become
    // unit 0. A number such as 3.0 counts as integral.
    if (!id.isIntegral() || id.asLargestInt() < 0 || id.asLargestInt() > UINT32_MAX)
      throw StartupError("\"units\" must be a list of device ids");
    t.units.push_back(static_cast<unsigned>(id.asLargestUInt()));
  }
}

// Ties an event's JSON name to the flag it sets, so that read_events needs no branch per kind.
struct EventName {
  const char* name;
  bool Target::*wanted;
};
constexpr EventName kEventNames[] = {{"alarm", &Target::alarm},
                                     {"communication", &Target::communication},
                                     {"command", &Target::command}};

void read_events(Target& t, const Json::Value& v) {
  if (!v.isArray() || v.empty())
    throw StartupError("\"events\" must be a list of \"alarm\", \"communication\", \"command\"");
  for (const auto& event : kEventNames) t.*event.wanted = false;
  for (const auto& item : v) {
    const auto found = std::find_if(
        std::begin(kEventNames), std::end(kEventNames),
        [&](const EventName& e) { return item.isString() && item.asString() == e.name; });
    if (found == std::end(kEventNames))
      throw StartupError("\"events\" must be a list of \"alarm\", \"communication\", \"command\"");
    t.*found->wanted = true;
  }
}

void read_to(Target& t, const Json::Value& v) {
  if (!v.isArray() || v.empty()) throw StartupError("\"to\" must be a list of addresses");
  for (const auto& address : v) t.to.push_back(text_of(address, "to"));
}

enum class For { Any, Webhook, Email };

// A reader throws StartupError for a bad value and otherwise stores it; `required` counts only for
// targets the member applies to.
struct Member {
  const char* name;
  For applies;
  bool required;
  void (*read)(Target&, const Json::Value&);
};

const Member kMembers[] = {
    {"type", For::Any, true, read_type},
    {"url", For::Any, true, [](Target& t, const Json::Value& v) { t.url = text_of(v, "url"); }},
    {"ca", For::Any, false, [](Target& t, const Json::Value& v) { t.ca = text_of(v, "ca"); }},
    {"min_level", For::Any, false,
     [](Target& t, const Json::Value& v) {
       if (!v.isIntegral() || v.asLargestInt() < 0 || v.asLargestInt() > INT_MAX)
         throw StartupError("\"min_level\" must be a whole number from 0");
       t.min_level = static_cast<int>(v.asLargestInt());
     }},
    {"units", For::Any, false, read_units},
    {"events", For::Any, false, read_events},
    {"group_seconds", For::Any, false,
     [](Target& t, const Json::Value& v) {
       if (!v.isNumeric() || v.asDouble() < 0 || v.asDouble() > 86400)
         throw StartupError("\"group_seconds\" must be a number of seconds from 0 to 86400");
       t.group_seconds = v.asDouble();
     }},
    {"secret_file", For::Webhook, true,
     [](Target& t, const Json::Value& v) { t.secret_file = text_of(v, "secret_file"); }},
    // clang-format off
    {"from", For::Email, true, [](Target& t, const Json::Value& v) { t.from = text_of(v, "from"); }},
    {"to", For::Email, true, read_to},
    // clang-format on
    {"starttls", For::Email, false,
     [](Target& t, const Json::Value& v) { t.starttls = bool_of(v, "starttls"); }},
    {"user", For::Email, false,
     [](Target& t, const Json::Value& v) { t.user = text_of(v, "user"); }},
    {"password_file", For::Email, false,
     [](Target& t, const Json::Value& v) { t.password_file = text_of(v, "password_file"); }},
};

bool applies_to(For applies, TargetType type) {
  // For an e-mail target, an Email row compares false with false and applies, while a Webhook row
  // compares true with false and does not.
  return applies == For::Any || (applies == For::Webhook) == (type == TargetType::Webhook);
}

// The URL's parts through libcurl's own parser, so that what is checked is
// what libcurl will reach.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool has_user = false;
};

// A part the URL lacks comes back as "". libcurl allocates the text, so it is copied and then
// released with curl_free.
std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string value = text;
  curl_free(text);
  return value;
}

std::optional<UrlParts> url_parts(const std::string& text) {
  const std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  parts.scheme = url_part(url.get(), CURLUPART_SCHEME);
  parts.host = url_part(url.get(), CURLUPART_HOST);
  parts.port = url_part(url.get(), CURLUPART_PORT);
  parts.has_user = !url_part(url.get(), CURLUPART_USER).empty();
  if (parts.host.size() > 2 && parts.host.front() == '[')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

bool loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

void check_url(const Target& t) {
  const auto parts = url_parts(t.url);
  if (!parts || parts->host.empty())
    refuse("\"url\"", "\"" + t.url + "\" is not a URL with a host");
  if (parts->has_user)
    refuse("\"url\"",
           "a user or password in the URL is not taken; use \"user\" and \"password_file\"");
  if (t.type == TargetType::Webhook) {
    if (parts->scheme == "http" && !loopback_host(parts->host))
      refuse("\"url\"", "a webhook on another machine needs https://");
    if (parts->scheme != "http" && parts->scheme != "https")
      refuse("\"url\"", "a webhook's URL is https://... (or http://... on this machine)");
    return;
  }
  if (parts->scheme != "smtp" && parts->scheme != "smtps")
    refuse("\"url\"", "an e-mail target's URL is smtp://HOST:PORT or smtps://HOST:PORT");
  if (parts->scheme == "smtp" && !t.starttls && !t.user.empty() && !loopback_host(parts->host))
    refuse("\"starttls\"", "false would send the password in the clear to another machine");
}

void check_target(const Target& t, const Json::Value& object) {
  check_url(t);
  if (t.user.empty() != t.password_file.empty())
    refuse("\"user\"", "\"user\" and \"password_file\" go together");
  if (object.isMember("starttls") && url_parts(t.url)->scheme == "smtps")
    refuse("\"starttls\"", "applies to smtp:// only: smtps:// is TLS from the start");
  // The files are read now, so that a missing one stops the start.
  if (!t.ca.empty()) read_input_file(t.ca, "\"ca\"");
  // The secrets are dropped here; the transports read them again when they are built.
  if (!t.secret_file.empty()) read_secret_file(t.secret_file, "\"secret_file\"");
  if (!t.password_file.empty()) read_secret_file(t.password_file, "\"password_file\"");
}

}  // namespace

bool Target::Wants(EventKind kind) const {
  switch (kind) {
    case EventKind::Alarm: return alarm;
    case EventKind::Communication: return communication;
    case EventKind::Command: return command;
  }
  return false;
}

bool Target::WantsUnit(unsigned device_id) const {
  return units.empty() || std::find(units.begin(), units.end(), device_id) != units.end();
}

Target target_of(const Json::Value& object, const std::string& what) {
  try {
    if (!object.isObject()) throw StartupError("must be an object");
    Target target;
    if (object.isMember("type")) read_type(target, object["type"]);
    for (const auto& name : object.getMemberNames()) {
      const auto member = std::find_if(std::begin(kMembers), std::end(kMembers),
                                       [&](const Member& m) { return name == m.name; });
      if (member == std::end(kMembers)) throw StartupError("unknown member \"" + name + "\"");
      if (!applies_to(member->applies, target.type))
        throw StartupError("\"" + name + "\" applies to " +
                           (member->applies == For::Webhook ? "a webhook" : "an e-mail target") +
                           " only");
      member->read(target, object[name]);
    }
    for (const auto& member : kMembers)
      if (member.required && applies_to(member.applies, target.type) &&
          !object.isMember(member.name))
        throw StartupError(std::string("needs \"") + member.name + "\"");
    check_target(target, object);
    return target;
  } catch (const StartupError& error) {
    refuse(what, error.what());
  }
}

std::vector<Target> targets_of(const Json::Value& list, const std::string& file) {
  if (!list.isArray()) refuse(file, "\"notify\" must be a list of targets");
  std::vector<Target> targets;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i)
    targets.push_back(target_of(list[i], file + ": \"notify\" target " + std::to_string(i + 1)));
  return targets;
}

Target target_of_option(const std::string& text) {
  Json::Value object;
  std::string reason;
  if (!parse_json(text, object, reason)) refuse("--notify", "not a JSON object: " + reason);
  return target_of(object, "--notify");
}

std::string target_label(const Target& target) {
  const auto parts = url_parts(target.url);
  const std::string where =
      parts ? parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port)
            : "?";
  return (target.type == TargetType::Webhook ? "webhook " : "e-mail ") + where;
}

std::string target_key(const Target& target) {
  // Another type, URL, recipient or order of recipients gives another key, and Queue then sees a
  // new target and forgets the old position. Other members, such as from or user, do not count.
  std::string key = (target.type == TargetType::Webhook ? "webhook " : "email ") + target.url;
  for (const auto& address : target.to) key += " " + address;
  // Hashed: the queue file keeps no token a URL may carry.
  return sha256_hex(key);
}

bool loopback_url(const std::string& url) {
  const auto parts = url_parts(url);
  return parts && loopback_host(parts->host);
}

}  // namespace controller::notify
