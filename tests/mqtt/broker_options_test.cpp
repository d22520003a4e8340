// The broker's address and the MQTT options: what is taken, and the one
// line that names what is refused.
#include "controller/mqtt/broker_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "controller/startup_error.h"
#include "tests/simulator/process.h"

namespace {

using namespace controller::mqtt;

// Checks how a broker URL splits into TLS, host and port, which combinations of MQTT options are
// accepted, and where the password comes from. Accepted and refused URLs have separate tables,
// since one yields an address to compare and the other a StartupError. A refusal has to start with
// the option at fault, so that the user knows what to change. The password test alone uses a file
// and the process environment, and it depends on the order of its steps.
struct UrlCase {
  const char* name;
  const char* url;
  bool tls;
  const char* host;
  int port;
};

void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.name; }

class BrokerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BrokerUrl, GivesTheHostAndPort) {
  const auto address = parse_broker_url(GetParam().url, "--mqtt");
  EXPECT_EQ(address.tls, GetParam().tls);
  EXPECT_EQ(address.host, GetParam().host);
  EXPECT_EQ(address.port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, BrokerUrl,
    ::testing::Values(UrlCase{"PlainDefaultPort", "mqtt://broker.example", false, "broker.example",
                              1883},
                      UrlCase{"PlainWithPort", "mqtt://127.0.0.1:1999", false, "127.0.0.1", 1999},
                      UrlCase{"TlsDefaultPort", "mqtts://broker", true, "broker", 8883},
                      UrlCase{"TrailingSlash", "mqtt://broker:1/", false, "broker", 1},
                      UrlCase{"Ipv6", "mqtts://[::1]:8884", true, "::1", 8884},
                      UrlCase{"Ipv6DefaultPort", "mqtt://[::1]", false, "::1", 1883}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedUrl {
  const char* name;
  const char* url;
  const char* why;
};

void PrintTo(const RefusedUrl& c, std::ostream* out) { *out << c.name; }

class BadBrokerUrl : public ::testing::TestWithParam<RefusedUrl> {};

TEST_P(BadBrokerUrl, IsRefusedNamingTheOption) {
  try {
    parse_broker_url(GetParam().url, "--mqtt");
    // Reached when nothing was thrown; an exception of another type is not caught here and fails
    // the test as well.
    FAIL() << "taken";
  } catch (const controller::StartupError& error) {
    // rfind with position 0 can match at the start of the text and nowhere else, so this asks
    // whether the message begins with the option.
    EXPECT_EQ(std::string(error.what()).rfind("--mqtt: ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().why), std::string::npos) << error.what();
  }
}

// 65536 is one past the largest port. A bare slash after the port is accepted in the table above,
// but a path with a name is not, and neither are a user and password inside the URL.
INSTANTIATE_TEST_SUITE_P(
    Urls, BadBrokerUrl,
    ::testing::Values(RefusedUrl{"OtherScheme", "tcp://broker:1883", "is not mqtt://"},
                      RefusedUrl{"NoScheme", "broker:1883", "is not mqtt://"},
                      RefusedUrl{"NoHost", "mqtt://:1883", "no host"},
                      RefusedUrl{"EmptyPort", "mqtt://broker:", "no port"},
                      RefusedUrl{"PortZero", "mqtt://broker:0", "is not a port"},
                      RefusedUrl{"PortTooLarge", "mqtt://broker:65536", "is not a port"},
                      RefusedUrl{"Path", "mqtt://broker/topic", "more than a host"},
                      RefusedUrl{"Credentials", "mqtt://user:pw@broker", "more than a host"},
                      RefusedUrl{"UnclosedV6", "mqtt://[::1:1883", "unclosed"}),
    [](const auto& info) { return std::string(info.param.name); });

struct OptionsCase {
  const char* name;
  MqttOptions options;
  const char* refused;  // the option the message starts with; "" when taken
};

void PrintTo(const OptionsCase& c, std::ostream* out) { *out << c.name; }

// The change is a plain function pointer, so the lambdas in the table cannot capture anything;
// each case starts from default options.
MqttOptions with(std::string url, void (*change)(MqttOptions&)) {
  MqttOptions options;
  options.url = std::move(url);
  change(options);
  return options;
}

class OptionCombinations : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionCombinations, AreCheckedBeforeStarting) {
  const std::string refused = GetParam().refused;
  // An empty text marks a combination that must be accepted, so there is no message to look at.
  if (refused.empty()) {
    EXPECT_NO_THROW(check_mqtt_options(GetParam().options));
    return;
  }
  try {
    check_mqtt_options(GetParam().options);
    FAIL() << "taken";
  } catch (const controller::StartupError& error) {
    EXPECT_EQ(std::string(error.what()).rfind(refused + ": ", 0), 0u) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionCombinations,
    ::testing::Values(
        OptionsCase{"NoMqttAtAll", {}, ""},
        OptionsCase{"PlainWithUser", with("mqtt://b", [](MqttOptions& o) { o.user = "u"; }), ""},
        OptionsCase{"TlsWithCaAndClientCertificate",
                    with("mqtts://b",
                         [](MqttOptions& o) {
                           o.ca_file = "ca";
                           o.cert_file = "c";
                           o.key_file = "k";
                         }),
                    ""},
        OptionsCase{"UserWithoutBroker", with("", [](MqttOptions& o) { o.user = "u"; }),
                    "--mqtt-user"},
        OptionsCase{"CommandsWithoutBroker", with("", [](MqttOptions& o) { o.commands = true; }),
                    "--mqtt-commands"},
        OptionsCase{"ValuesWithoutBroker", with("", [](MqttOptions& o) { o.values = true; }),
                    "--mqtt-values"},
        OptionsCase{"CaOnPlainBroker", with("mqtt://b", [](MqttOptions& o) { o.ca_file = "ca"; }),
                    "--mqtt-ca"},
        OptionsCase{"TlsWithoutCa", with("mqtts://b", [](MqttOptions&) {}), "--mqtt-ca"},
        OptionsCase{"CertificateWithoutKey",
                    with("mqtts://b",
                         [](MqttOptions& o) {
                           o.ca_file = "ca";
                           o.cert_file = "c";
                         }),
                    "--mqtt-cert"},
        OptionsCase{"PasswordWithoutUser",
                    with("mqtt://b", [](MqttOptions& o) { o.password_file = "p"; }),
                    "--mqtt-password-file"},
        OptionsCase{"WildcardPrefix", with("mqtt://b", [](MqttOptions& o) { o.prefix = "site/+"; }),
                    "--mqtt-prefix"},
        OptionsCase{"EmptyLevelPrefix", with("mqtt://b", [](MqttOptions& o) { o.prefix = "a//b"; }),
                    "--mqtt-prefix"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrokerPassword, ComesFromTheFileFirstThenTheVariable) {
  sim_test::TemporaryDirectory dir;
  const std::string file = dir.path() + "/password";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. The expected password lacks both the carriage return and the second line.
  std::ofstream(file) << "from the file\r\nsecond line\n";
  ::setenv("KIVREL_MQTT_PASSWORD", "from the variable", 1);
  MqttOptions options;
  options.user = "u";
  EXPECT_EQ(broker_password(options), "from the variable");
  // The variable is still set here, so this shows that the file wins over it.
  options.password_file = file;
  EXPECT_EQ(broker_password(options), "from the file");
  // A file that was named but cannot be read is an error; the variable is not used in its place.
  options.password_file = dir.path() + "/missing";
  EXPECT_THROW(broker_password(options), controller::StartupError);
  // This clears the user and the file name while the variable stays set, so the missing user is
  // what leaves the password out.
  options = {};
  EXPECT_EQ(broker_password(options), std::nullopt);  // no user, no password
  ::unsetenv("KIVREL_MQTT_PASSWORD");
}

}  // namespace
