#pragma once
// How the controller reaches its MQTT broker: the --mqtt options, or the
// "mqtt" object of a units file, as plain values.

#include <json/value.h>

#include <optional>
#include <string>

namespace controller::mqtt {

struct BrokerAddress {
  bool tls = false;
  std::string host;
  int port = 1883;
};

// A day: a state at least that often.
inline constexpr long long kLongestStateEvery = 24 * 60;

struct MqttOptions {
  std::string url;  // empty: no MQTT output
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string user;
  std::string password_file;
  std::string prefix;  // empty: kivrel/<hostname>
  bool commands = false;
  std::string outbox;                   // empty: beside the history, or in the working directory
  std::optional<long long> outbox_max;  // none: a week of messages for the units
  std::optional<long long> state_every_minutes;  // none: 15
  bool values = false;                           // a retained topic per main value
};

// mqtt://HOST[:PORT] (default port 1883) or mqtts://HOST[:PORT] (8883); an
// IPv6 host in brackets. Throws StartupError naming `what`.
BrokerAddress parse_broker_url(const std::string& url, const std::string& what);

// Reads the members of a units file's "mqtt" object into options; throws
// StartupError naming the member.
void read_mqtt_member(const Json::Value& object, MqttOptions& options);

// Each setting of `over` that is given replaces that of `base`.
MqttOptions merged(MqttOptions base, const MqttOptions& over);

// Throws StartupError for combinations that cannot work (TLS files without
// mqtts://, a key without its certificate, a password without a user).
void check_mqtt_options(const MqttOptions& options);

// Throws StartupError for a certificate or key file that cannot be read.
void check_certificate_files(const MqttOptions& options);

// The password: the first line of the password file, else the
// KIVREL_MQTT_PASSWORD variable, else none. Throws StartupError for a file
// that cannot be read.
std::optional<std::string> broker_password(const MqttOptions& options);

std::string default_prefix();

// A week of messages at one a minute for each unit.
long long default_outbox_max(std::size_t units);

// Topics take the prefix as given; a prefix with MQTT wildcards or an empty
// level cannot be published to.
bool valid_prefix(const std::string& prefix);

}  // namespace controller::mqtt
