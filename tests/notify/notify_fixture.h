#pragma once
// What the notification tests share: a folder with the rule file, the
// simulated unit, the controller, certificates made with openssl, and
// waiting for a condition with a limit.

#include <json/value.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/input_text.h"
#include "kivrel/alarms/alarm_points.h"
#include "tests/simulator/process.h"

namespace notify_test {

using namespace std::chrono_literals;

// Asks before it looks at the clock, so the condition is tried at least once even with a limit of
// zero. The limit does not interrupt a call that is under way. `done` is called again every 20 ms
// until it holds, so it may store what it found but has to bear repetition.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The alarm's name in the unit's own alarm table.
inline std::string alarm_name(kivrel::link::Point source) {
  for (const auto& point : kivrel::alarms::kPoints)
    if (point.source.space == source.space && point.source.offset == source.offset)
      return point.name;
  return "";
}

// Drops the parser's verdict and its reason. A test that has to report why a text is not JSON
// calls parse_json itself.
inline Json::Value json_of(const std::string& text) {
  Json::Value value;
  std::string reason;
  controller::parse_json(text, value, reason);
  return value;
}

// The stream is a temporary and closes at the end of the statement, so the text is on file before
// a process started next reads it.
inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A failure marks the test as failed but returns from this function only; the caller goes on. argv
// needs at least two entries, since the message prints argv[1].
inline void run_or_fail(const std::vector<std::string>& argv) {
  const auto done = sim_test::run_program(argv, std::chrono::seconds(30));
  ASSERT_EQ(done.status, 0) << argv[0] << " " << argv[1] << ": " << done.err;
}

// An authority and a certificate for 127.0.0.1 and localhost signed by it,
// and another authority that signed nothing: DIR/ca.crt, DIR/server.crt,
// DIR/server.key, DIR/other-ca.crt.
inline void make_certificates(const std::string& dir) {
  const std::string openssl = OPENSSL_PATH;
  const auto key_options = [&](const std::string& name) {
    return std::vector<std::string>{"-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-keyout",
                                    dir + "/" + name + ".key"};
  };
  for (const std::string ca : {"ca", "other-ca"}) {
    auto argv = std::vector<std::string>{openssl,
                                         "req",
                                         "-x509",
                                         "-days",
                                         "2",
                                         "-subj",
                                         "/CN=kivrel test " + ca,
                                         "-out",
                                         dir + "/" + ca + ".crt"};
    const auto key = key_options(ca);
    argv.insert(argv.end(), key.begin(), key.end());
    run_or_fail(argv);
  }
  write_file(dir + "/san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  auto request = std::vector<std::string>{openssl,         "req",  "-subj",
                                          "/CN=127.0.0.1", "-out", dir + "/server.csr"};
  const auto key = key_options("server");
  request.insert(request.end(), key.begin(), key.end());
  run_or_fail(request);
  run_or_fail({openssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt",
               "-CAkey", dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
               dir + "/san.ext", "-out", dir + "/server.crt"});
}

// A Python program of this folder, started with `arguments`; its first line
// is the port it listens on.
struct PythonServer {
  PythonServer(const std::string& script, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {DEBIAN_PYTHON_PATH, std::string(KIVREL_TEST_DATA_DIR) + "/notify/" + script});
    process = std::make_unique<sim_test::Process>(arguments);
    // Waits up to 20 seconds for the line. Without one the port becomes 0, which the caller has to
    // check, as a constructor cannot use ASSERT.
    port = std::stoi(process->first_line(std::chrono::seconds(20)).value_or("0"));
  }
  std::unique_ptr<sim_test::Process> process;
  int port = 0;
};

class NotifyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Path("ini/unicom"));
    std::filesystem::copy_file(std::string(KIVREL_SOURCE_DIR) + "/examples/ini/unicom/kivrel.yaml",
                               Path("ini/unicom/kivrel.yaml"));
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // The simulated unit playing `scenario` (none when empty).
  void StartSimulator(const std::string& scenario = "") {
    // Port 0 lets the system pick a free one, so tests can run side by side; the address really in
    // use is the simulator's first line.
    std::vector<std::string> argv{KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0"};
    if (!scenario.empty()) {
      write_file(Path("scenario.json"), scenario);
      argv.insert(argv.end(), {"--scenario", Path("scenario.json")});
    }
    sim_ = std::make_unique<sim_test::Process>(argv);
    sim_address_ = sim_->first_line(10s).value_or("");
    ASSERT_FALSE(sim_address_.empty()) << sim_->standard_error();
  }

  // The controller polling the unit every 0.25 s, with a history, offline
  // after two failed cycles.
  std::unique_ptr<sim_test::Process> StartController(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv{KIVREL_HOST_PATH,
                                  "--tcp",
                                  sim_address_,
                                  "--interval",
                                  "0.25",
                                  "--timeout",
                                  "0.2",
                                  "--offline-after",
                                  "2",
                                  "--config",
                                  std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json",
                                  "--history",
                                  "history.db"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<sim_test::Process>(argv, dir_.path());
  }

  static std::string Stop(std::unique_ptr<sim_test::Process>& controller) {
    ::kill(controller->pid(), SIGTERM);
    const auto status = controller->wait(60s);
    EXPECT_EQ(status, 0) << controller->standard_error();
    // The log is copied before reset destroys the process object it is read from. The caller's
    // pointer is null afterwards.
    std::string err = controller->standard_error();
    controller.reset();
    return err;
  }

  // Declared first and so destroyed last: the simulator and the processes held by derived classes
  // are gone before the folder is.
  sim_test::TemporaryDirectory dir_;
  std::unique_ptr<sim_test::Process> sim_;
  std::string sim_address_;
};

}  // namespace notify_test
