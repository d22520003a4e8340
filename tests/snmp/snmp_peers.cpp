#include "tests/snmp/snmp_peers.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace snmp_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The default configuration in the header grants access to this user by name, so the two have to
// change together. Net-SNMP refuses passwords shorter than eight characters.
constexpr const char* kUser = "nms";
constexpr const char* kAuthPassword = "auth-password-for-tests";
constexpr const char* kPrivacyPassword = "privacy-password-for-tests";
// Written into both configurations: snmpd sends its notifications with it and snmptrapd logs those
// that carry it.
constexpr const char* kCommunity = "traps-on-loopback";

std::string mib_dirs() {
  return std::string(KIVREL_BASE_MIBS) + ":/usr/share/snmp/mibs:" + KIVREL_SOURCE_DIR + "/mibs";
}

// The tools read no configuration of this machine and keep their state in
// the test's folder.
std::vector<std::string> tool(const std::string& directory, const std::string& program) {
  return {"/usr/bin/env", "SNMPCONFPATH=" + directory,
          "SNMP_PERSISTENT_DIR=" + directory + "/state", program};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

TrapSink::TrapSink(const std::string& directory)
    : log_(directory + "/traps.log"), port_(sim_test::free_udp_port()) {
  std::filesystem::create_directories(directory + "/state");
  std::ofstream(directory + "/snmptrapd.conf") << "authCommunity log " << kCommunity << "\n";
  std::vector<std::string> argv = tool(directory, SNMPTRAPD_PATH);
  argv.insert(argv.end(), {"-f", "-C", "-c", directory + "/snmptrapd.conf", "-M", mib_dirs(), "-m",
                           "+KIVREL-MIB", "-OQsU", "-F", "TRAP %V\t%v\n", "-Lf", log_,
                           "udp:127.0.0.1:" + std::to_string(port_)});
  process_ = std::make_unique<sim_test::Process>(argv);
  const auto deadline = Clock::now() + 10s;
  while (sim_test::read_file(log_).find("NET-SNMP version") == std::string::npos) {
    if (Clock::now() > deadline) throw std::runtime_error("snmptrapd did not start");
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> TrapSink::Traps() const {
  std::vector<std::string> traps;
  for (auto& line : lines_of(sim_test::read_file(log_)))
    // Not snmpd's own, such as its coldStart.
    if (line.rfind("TRAP ", 0) == 0 && line.find("snmpTrapOID.0 = kivrel") != std::string::npos)
      traps.push_back(line.substr(5));
  return traps;
}

// Returns what is there when the time is up, which may be fewer than `count`, or more if several
// came between two looks. Callers have to check the size.
std::vector<std::string> TrapSink::WaitForTraps(std::size_t count,
                                                std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::vector<std::string> traps = Traps();
  while (traps.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    traps = Traps();
  }
  return traps;
}

MasterAgent::MasterAgent(const std::string& directory, int trap_port,
                         const std::string& configuration)
    : directory_(directory),
      socket_(directory + "/agentx/master"),
      port_(sim_test::free_udp_port()) {
  std::filesystem::create_directories(directory + "/agentx");
  std::filesystem::create_directories(directory + "/snmpd-state");
  std::ofstream(directory + "/snmpd.conf")
      << configuration << "\n"
      << "[snmp] persistentDir " << directory << "/snmpd-state\n"
      << "agentXSocket " << socket_ << "\n"
      << "createUser " << kUser << " SHA-512 \"" << kAuthPassword << "\" AES \"" << kPrivacyPassword
      << "\"\n"
      << "trap2sink 127.0.0.1:" << trap_port << " " << kCommunity << "\n";
}

MasterAgent::~MasterAgent() { Stop(); }

void MasterAgent::Start() {
  std::vector<std::string> argv = tool(directory_, SNMPD_PATH);
  argv.insert(argv.end(),
              {"-f", "-C", "-c", directory_ + "/snmpd.conf", "-Lf", directory_ + "/snmpd.log", "-M",
               mib_dirs(), "udp:127.0.0.1:" + std::to_string(port_)});
  process_ = std::make_unique<sim_test::Process>(argv);
  const auto deadline = Clock::now() + 10s;
  // sysUpTime.0 answers once snmpd listens.
  while (!std::filesystem::exists(socket_) || Walk(".1.3.6.1.2.1.1.3").empty()) {
    if (Clock::now() > deadline)
      throw std::runtime_error("snmpd did not start: " +
                               sim_test::read_file(directory_ + "/snmpd.log"));
    std::this_thread::sleep_for(50ms);
  }
}

// Does nothing when snmpd is not running, so the destructor may follow an earlier Stop(). The
// socket file is removed after the process is gone; if it stayed, the next Start() would take it
// for the new one.
void MasterAgent::Stop() {
  if (!process_) return;
  process_.reset();
  std::filesystem::remove(socket_);
}

// The protocols and passwords have to match the createUser line that the constructor writes.
std::vector<std::string> MasterAgent::Walk(const std::string& object) const {
  return Walked({"-v3", "-l", "authPriv", "-u", kUser, "-a", "SHA-512", "-A", kAuthPassword, "-x",
                 "AES", "-X", kPrivacyPassword},
                object);
}

std::vector<std::string> MasterAgent::WalkV2c(const std::string& community,
                                              const std::string& object) const {
  return Walked({"-v2c", "-c", community}, object);
}

std::vector<std::string> MasterAgent::Walked(std::vector<std::string> security,
                                             const std::string& object) const {
  std::vector<std::string> argv = tool(directory_, SNMPWALK_PATH);
  argv.insert(argv.end(), security.begin(), security.end());
  argv.insert(argv.end(), {"-t", "2", "-r", "1", "-M", mib_dirs(), "-m", "+KIVREL-MIB", "-OQsU",
                           "127.0.0.1:" + std::to_string(port_), object});
  const auto walked = sim_test::run_program(argv, 20s);
  // A failed walk and an empty table look the same to the caller, which lets tests simply repeat a
  // walk until lines appear.
  if (walked.status != 0) return {};
  std::vector<std::string> lines;
  for (auto& line : lines_of(walked.out))
    if (line.find("No Such") == std::string::npos &&
        line.find("No more variables") == std::string::npos)
      lines.push_back(line);
  return lines;
}

// "-" keeps a missing object apart from one whose value is empty. The " = " belongs to the
// compared start, so "x.1" does not match the line of "x.10".
std::string value_of(const std::vector<std::string>& lines, const std::string& name) {
  const std::string start = name + " = ";
  for (const auto& line : lines)
    if (line.rfind(start, 0) == 0) return line.substr(start.size());
  return "-";
}

}  // namespace snmp_test
