#include "tests/mqtt/broker.h"

#include <json/reader.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mqtt_test {

namespace {

using Clock = std::chrono::steady_clock;

void run_or_throw(const std::vector<std::string>& argv) {
  const auto finished = sim_test::run_program(argv, std::chrono::seconds(20));
  if (finished.status != 0) throw std::runtime_error(argv[0] + " failed: " + finished.err);
}

std::string user_name() {
  // Mosquitto started as root switches to the user named in its configuration. Naming the current
  // one keeps the files in the directory accessible to it.
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

Broker::Broker(const std::string& directory) : directory_(directory) {
  MakeCertificates();
  run_or_throw({MOSQUITTO_PASSWD_PATH, "-b", "-c", file("passwords"), kUser, kPassword});
  WriteConfiguration();
  Start();
}

Broker::~Broker() { Stop(); }

// A certificate authority, and the broker's and the client's certificates
// signed by it, for 127.0.0.1.
void Broker::MakeCertificates() const {
  const std::string openssl = OPENSSL_PATH;
  const auto new_key = [&](const std::string& name) {
    return std::vector<std::string>{
        "-newkey", "ec",      "-pkeyopt",         "ec_paramgen_curve:prime256v1",
        "-nodes",  "-keyout", file(name + ".key")};
  };
  auto ca = std::vector<std::string>{
      openssl, "req",         "-x509", "-days", "2", "-subj", "/CN=kivrel test authority",
      "-out",  file("ca.crt")};
  const auto ca_key = new_key("ca");
  ca.insert(ca.end(), ca_key.begin(), ca_key.end());
  run_or_throw(ca);
  write(file("san.ext"), "subjectAltName=IP:127.0.0.1\n");
  for (const std::string name : {"server", "client"}) {
    auto request = std::vector<std::string>{openssl,         "req",  "-subj",
                                            "/CN=127.0.0.1", "-out", file(name + ".csr")};
    const auto key = new_key(name);
    request.insert(request.end(), key.begin(), key.end());
    run_or_throw(request);
    run_or_throw({openssl, "x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.crt"),
                  "-CAkey", file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                  file("san.ext"), "-out", file(name + ".crt")});
  }
}

void Broker::WriteConfiguration() const {
  std::ostringstream config;
  // With per-listener settings, the access options below a listener line apply to that listener
  // alone. So the first listener wants a password, the second takes anyone, and the third wants a
  // client certificate signed by the test authority. Without the setting, the options would act on
  // the broker as a whole, and moving a line below another listener changes whose rule it is.
  config << "per_listener_settings true\n"
         << "persistence true\npersistence_location " << directory_ << "/\n"
         << "user " << user_name() << "\n"
         << "log_dest file " << file("broker.log") << "\n"
         << "listener " << port() << " 127.0.0.1\nallow_anonymous false\n"
         << "password_file " << file("passwords") << "\n"
         << "listener " << open_port() << " 127.0.0.1\nallow_anonymous true\n"
         << "listener " << tls_port() << " 127.0.0.1\nallow_anonymous true\n"
         << "cafile " << file("ca.crt") << "\ncertfile " << file("server.crt") << "\nkeyfile "
         << file("server.key") << "\nrequire_certificate true\n";
  write(file("broker.conf"), config.str());
}

// A mosquitto that cannot open a listener ends (its stopped predecessor may
// not be quite gone on a loaded machine): it is started again then.
void Broker::Start() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  process_ = std::make_unique<sim_test::Process>(
      std::vector<std::string>{MOSQUITTO_PATH, "-c", file("broker.conf")});
  // All three listeners must accept connections, since one answering port does not mean that the
  // others were opened.
  while (!(sim_test::accepts_connections(port()) && sim_test::accepts_connections(open_port()) &&
           sim_test::accepts_connections(tls_port()))) {
    if (Clock::now() > deadline) throw std::runtime_error("mosquitto did not start: " + log());
    // The wait is also the pause between looks. It is true once the process has ended, and then a
    // new one is started after 200 ms, until the 30 seconds are over.
    if (process_->wait(std::chrono::milliseconds(20))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      process_ = std::make_unique<sim_test::Process>(
          std::vector<std::string>{MOSQUITTO_PATH, "-c", file("broker.conf")});
    }
  }
}

void Broker::Stop() { process_.reset(); }

std::string Broker::log() const { return sim_test::read_file(file("broker.log")); }

Consumer::Consumer(const Broker& broker, const std::string& pattern, const std::string& id)
    : output_(broker.file("consumer-" + id)), probe_("probe/" + id) {
  const std::string port = std::to_string(broker.open_port());
  const std::string command = std::string("exec ") + MOSQUITTO_SUB_PATH + " -h 127.0.0.1 -p " +
                              port + " -q 1 -c -i " + id + " -v -t '" + pattern + "' -t '" +
                              probe_ + "' > " + output_;
  process_ =
      std::make_unique<sim_test::Process>(std::vector<std::string>{"/bin/sh", "-c", command});
  // Subscribed once a probe comes back.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    sim_test::run_program(
        {MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p", port, "-t", probe_, "-m", "?"});
    for (int i = 0; i < 10; ++i) {
      if (sim_test::read_file(output_).find(probe_ + " ") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  throw std::runtime_error("mosquitto_sub did not subscribe");
}

std::vector<std::string> Consumer::Lines() const {
  std::vector<std::string> lines;
  std::istringstream text(sim_test::read_file(output_));
  // Leaves out the probes, which are not test traffic. The space in the prefix keeps an id such as
  // "a" from matching the probe topic of "ab".
  for (std::string line; std::getline(text, line);)
    if (line.compare(0, probe_.size() + 1, probe_ + " ") != 0) lines.push_back(line);
  return lines;
}

// Returns what has arrived by the limit, which may be fewer lines than asked for or more; the
// caller has to check.
std::vector<std::string> Consumer::WaitForLines(std::size_t count,
                                                std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  auto lines = Lines();
  while (lines.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = Lines();
  }
  return lines;
}

// QoS 1 may deliver a message twice, so repeats are dropped and the order of first arrival is
// kept: A, A, B counts as two. A payload deliberately sent twice also counts once.
std::vector<std::string> Consumer::WaitForDistinct(const std::string& topic, std::size_t count,
                                                   std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& payload : payloads_on(Lines(), topic))
      if (seen.insert(payload).second) distinct.push_back(payload);
    // Checked after reading, so even a limit of zero gets one look at the output.
    if (distinct.size() >= count || Clock::now() >= deadline) return distinct;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string retained(const Broker& broker, const std::string& topic) {
  // Ends after one message or after 2 seconds without any, in which case the result is empty.
  const auto finished = sim_test::run_program(
      {MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(broker.open_port()), "-t", topic,
       "--retained-only", "-C", "1", "-W", "2"},
      std::chrono::seconds(10));
  std::string payload = finished.out;
  // Takes off only the newline that mosquitto_sub adds; one at the end of the payload itself
  // stays.
  if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  return payload;
}

Json::Value json_of(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

std::vector<std::string> payloads_on(const std::vector<std::string>& lines,
                                     const std::string& topic) {
  std::vector<std::string> payloads;
  // The space after the topic is part of the match: for topic "a/b" the line "a/b 1 2" gives "1
  // 2", while "a/bc 1" is passed over.
  for (const auto& line : lines)
    if (line.compare(0, topic.size() + 1, topic + " ") == 0)
      payloads.push_back(line.substr(topic.size() + 1));
  return payloads;
}

}  // namespace mqtt_test
