#include "controller/mqtt/broker_options.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>

#include "controller/input_text.h"
#include "controller/number_text.h"
#include "controller/startup_error.h"

namespace controller::mqtt {

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
  throw StartupError(what + ": " + why);
}

struct Scheme {
  const char* prefix;
  bool tls;
  int default_port;
};

// The order of the rows doesn't matter: the two prefixes differ at their fifth character, so no
// URL matches both.
constexpr Scheme kSchemes[] = {{"mqtt://", false, 1883}, {"mqtts://", true, 8883}};

// HOST[:PORT] or [V6HOST][:PORT] into host and port.
void split_authority(const std::string& authority, const std::string& what,
                     BrokerAddress& address) {
  // Stays empty when no port is given, which leaves the scheme's default already in address
  // untouched.
  std::string port;
  // An IPv6 host needs the brackets because its own colons would be taken for the port's: a bare
  // ::1 is cut at the first colon and refused as having no host. [::1]:8883 gives host ::1 and
  // port 8883.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) refuse(what, "unclosed [ in the host");
    address.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') refuse(what, "text after the ] of the host");
    if (!rest.empty()) port = rest.substr(1);
    if (rest == ":") refuse(what, "no port after the colon");
  } else {
    const auto colon = authority.find(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) refuse(what, "no port after the colon");
    }
  }
  if (address.host.empty()) refuse(what, "no host");
  if (!port.empty()) {
    const auto number = integer_from(port, 1, 65535);
    if (!number) refuse(what, "\"" + port + "\" is not a port from 1 to 65535");
    address.port = static_cast<int>(*number);
  }
}

std::string text_of(const Json::Value& value, const std::string& name) {
  // Empty text is refused here because later steps would take it for a member that was not given.
  if (!value.isString() || value.asString().empty())
    throw StartupError("\"mqtt\": \"" + name + "\" must be a non-empty text");
  return value.asString();
}

using MemberReader = void (*)(MqttOptions&, const Json::Value&);

// One row per JSON member. A name without a row is refused as unknown, so a new setting needs its
// row in kMembers.
struct Member {
  const char* name;
  MemberReader read;
};

const Member kMembers[] = {
    {"url", [](MqttOptions& o, const Json::Value& v) { o.url = text_of(v, "url"); }},
    {"ca", [](MqttOptions& o, const Json::Value& v) { o.ca_file = text_of(v, "ca"); }},
    {"cert", [](MqttOptions& o, const Json::Value& v) { o.cert_file = text_of(v, "cert"); }},
    {"key", [](MqttOptions& o, const Json::Value& v) { o.key_file = text_of(v, "key"); }},
    {"user", [](MqttOptions& o, const Json::Value& v) { o.user = text_of(v, "user"); }},
    {"password_file",
     [](MqttOptions& o, const Json::Value& v) { o.password_file = text_of(v, "password_file"); }},
    {"prefix", [](MqttOptions& o, const Json::Value& v) { o.prefix = text_of(v, "prefix"); }},
    {"commands",
     [](MqttOptions& o, const Json::Value& v) {
       if (!v.isBool()) throw StartupError("\"mqtt\": \"commands\" must be true or false");
       o.commands = v.asBool();
     }},
    {"outbox", [](MqttOptions& o, const Json::Value& v) { o.outbox = text_of(v, "outbox"); }},
    {"outbox_max",
     [](MqttOptions& o, const Json::Value& v) {
       if (!v.isIntegral() || v.asLargestInt() < 1)
         throw StartupError("\"mqtt\": \"outbox_max\" must be a whole number above 0");
       o.outbox_max = v.asLargestInt();
     }},
    {"state_every",
     [](MqttOptions& o, const Json::Value& v) {
       if (!v.isIntegral() || v.asLargestInt() < 1 || v.asLargestInt() > kLongestStateEvery)
         throw StartupError(
             "\"mqtt\": \"state_every\" must be a whole number of minutes from 1 to " +
             std::to_string(kLongestStateEvery));
       o.state_every_minutes = v.asLargestInt();
     }},
    {"values",
     [](MqttOptions& o, const Json::Value& v) {
       if (!v.isBool()) throw StartupError("\"mqtt\": \"values\" must be true or false");
       o.values = v.asBool();
     }},
};

}  // namespace

BrokerAddress parse_broker_url(const std::string& url, const std::string& what) {
  const auto scheme = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                   [&](const Scheme& s) { return url.rfind(s.prefix, 0) == 0; });
  if (scheme == std::end(kSchemes))
    refuse(what, "\"" + url + "\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  std::string authority = url.substr(std::char_traits<char>::length(scheme->prefix));
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  if (authority.find_first_of("/?#@") != std::string::npos)
    refuse(what, "\"" + url + "\" has more than a host and a port");
  BrokerAddress address;
  address.tls = scheme->tls;
  address.port = scheme->default_port;
  split_authority(authority, what, address);
  return address;
}

void read_mqtt_member(const Json::Value& object, MqttOptions& options) {
  if (!object.isObject()) throw StartupError("\"mqtt\" must be an object");
  for (const auto& name : object.getMemberNames()) {
    const auto member = std::find_if(std::begin(kMembers), std::end(kMembers),
                                     [&](const Member& m) { return name == m.name; });
    if (member == std::end(kMembers))
      throw StartupError("\"mqtt\": unknown member \"" + name + "\"");
    member->read(options, object[name]);
  }
  // Checked after the loop, since the object is complete only then. An object without a url is
  // refused even if another set of options could supply one.
  if (options.url.empty()) throw StartupError("\"mqtt\": needs \"url\"");
}

MqttOptions merged(MqttOptions base, const MqttOptions& over) {
  for (auto member : {&MqttOptions::url, &MqttOptions::ca_file, &MqttOptions::cert_file,
                      &MqttOptions::key_file, &MqttOptions::user, &MqttOptions::password_file,
                      &MqttOptions::prefix, &MqttOptions::outbox})
    if (!(over.*member).empty()) base.*member = over.*member;
  base.commands = base.commands || over.commands;
  base.values = base.values || over.values;
  if (over.outbox_max) base.outbox_max = over.outbox_max;
  if (over.state_every_minutes) base.state_every_minutes = over.state_every_minutes;
  return base;
}

void check_mqtt_options(const MqttOptions& options) {
  const bool given = !options.url.empty();
  const auto needs_url = [&](const std::string& value, const char* name) {
    if (!given && !value.empty()) refuse(name, "needs --mqtt");
  };
  needs_url(options.ca_file, "--mqtt-ca");
  needs_url(options.cert_file, "--mqtt-cert");
  needs_url(options.key_file, "--mqtt-key");
  needs_url(options.user, "--mqtt-user");
  needs_url(options.password_file, "--mqtt-password-file");
  needs_url(options.prefix, "--mqtt-prefix");
  needs_url(options.outbox, "--mqtt-outbox");
  if (!given && options.commands) refuse("--mqtt-commands", "needs --mqtt");
  if (!given && options.outbox_max) refuse("--mqtt-outbox-max", "needs --mqtt");
  if (!given && options.state_every_minutes) refuse("--mqtt-state-every", "needs --mqtt");
  if (!given && options.values) refuse("--mqtt-values", "needs --mqtt");
  if (!given) return;
  const BrokerAddress address = parse_broker_url(options.url, "--mqtt");
  if (!address.tls &&
      !(options.ca_file.empty() && options.cert_file.empty() && options.key_file.empty()))
    refuse("--mqtt-ca", "certificates need an mqtts:// broker");
  if (address.tls && options.ca_file.empty())
    refuse("--mqtt-ca", "an mqtts:// broker needs the certificate authority file");
  if (options.cert_file.empty() != options.key_file.empty())
    refuse("--mqtt-cert", "the client certificate and --mqtt-key go together");
  if (!options.password_file.empty() && options.user.empty())
    refuse("--mqtt-password-file", "needs --mqtt-user");
  if (!options.prefix.empty() && !valid_prefix(options.prefix))
    refuse("--mqtt-prefix",
           "\"" + options.prefix + "\" must be topic levels without +, #, or an empty level");
}

void check_certificate_files(const MqttOptions& options) {
  // The contents are thrown away: the files are read here only to check them. The list holds
  // pointers, so the option texts are not copied.
  for (const auto& [file, flag] : {std::pair{&options.ca_file, "--mqtt-ca"},
                                   {&options.cert_file, "--mqtt-cert"},
                                   {&options.key_file, "--mqtt-key"}})
    if (!file->empty()) read_input_file(*file, flag);
}

std::optional<std::string> broker_password(const MqttOptions& options) {
  // The file comes before the environment variable. An empty file gives an empty password, which
  // is not the same as none.
  if (!options.password_file.empty()) {
    const std::string text = read_input_file(options.password_file, "--mqtt-password-file");
    // Only the first line counts, and without a line break the whole text is taken. A carriage
    // return from a Windows line ending is dropped too, so abc\r\n gives abc.
    std::string password = text.substr(0, text.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
  }
  // The environment variable is looked at only when a user is named, so one that happens to be set
  // has no effect on its own.
  if (options.user.empty()) return std::nullopt;
  if (const char* variable = std::getenv("KIVREL_MQTT_PASSWORD")) return std::string(variable);
  return std::nullopt;
}

std::string default_prefix() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "kivrel/localhost";
  std::string host = name;
  std::replace_if(
      host.begin(), host.end(), [](char c) { return c == '/' || c == '+' || c == '#'; }, '_');
  return "kivrel/" + host;
}

long long default_outbox_max(std::size_t units) {
  constexpr long long kWeekOfMinutes = 7 * 24 * 60;
  // A week has 10080 minutes, so three units get 30240. No units count as one, which keeps the
  // limit above zero.
  return kWeekOfMinutes * static_cast<long long>(std::max<std::size_t>(units, 1));
}

bool valid_prefix(const std::string& prefix) {
  // The empty case must come first, since front and back below need at least one character.
  if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos) return false;
  // A slash at either end would make an empty topic level, just as // does in the middle.
  if (prefix.front() == '/' || prefix.back() == '/') return false;
  return prefix.find("//") == std::string::npos;
}

}  // namespace controller::mqtt
