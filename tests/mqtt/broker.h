#pragma once
// A real broker for one test: Debian's mosquitto on free local ports, with a
// password for one user, a TLS listener whose certificates the test makes,
// and persistence, so that it can be stopped and started again like a
// broker that went away; and mosquitto_sub as the consumer.

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/simulator/process.h"

namespace mqtt_test {

inline constexpr const char* kUser = "kivrel";
inline constexpr const char* kPassword = "right-password";

class Broker {
 public:
  // Files go to `directory`, which outlives the broker.
  explicit Broker(const std::string& directory);
  ~Broker();

  void Start();
  void Stop();
  int port() const { return port_.port(); }            // plain, user and password
  int open_port() const { return open_port_.port(); }  // plain, anyone
  int tls_port() const { return tls_port_.port(); }    // TLS with a client certificate
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port()); }
  std::string open_url() const { return "mqtt://127.0.0.1:" + std::to_string(open_port()); }
  std::string file(const std::string& name) const { return directory_ + "/" + name; }
  std::string log() const;

 private:
  void MakeCertificates() const;
  void WriteConfiguration() const;

  std::string directory_;
  // Held for the broker's whole life, so that its ports are still its own
  // when it starts again.
  sim_test::ReservedPort port_;
  sim_test::ReservedPort open_port_;
  sim_test::ReservedPort tls_port_;
  std::unique_ptr<sim_test::Process> process_;
};

// mosquitto_sub on `pattern` with a persistent session at QoS 1, printing
// "TOPIC PAYLOAD" lines to a file; reconnects by itself when the broker comes
// back. Subscribed when constructed.
class Consumer {
 public:
  Consumer(const Broker& broker, const std::string& pattern, const std::string& id);
  // Waits until `count` lines came, at most `limit`; returns the lines.
  std::vector<std::string> WaitForLines(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until `count` different payloads came on `topic`, at most `limit`;
  // returns them in the order of their first arrival, as a consumer that
  // drops repeated messages sees them.
  std::vector<std::string> WaitForDistinct(const std::string& topic, std::size_t count,
                                           std::chrono::milliseconds limit) const;
  std::vector<std::string> Lines() const;

 private:
  std::string output_;
  std::string probe_;
  std::unique_ptr<sim_test::Process> process_;
};

// The retained message on `topic`, or "" when there is none.
std::string retained(const Broker& broker, const std::string& topic);

// The JSON value of a payload; null when it is none.
Json::Value json_of(const std::string& text);

// Lines of `lines` whose topic is `topic`, as their payloads.
std::vector<std::string> payloads_on(const std::vector<std::string>& lines,
                                     const std::string& topic);

}  // namespace mqtt_test
