// The Modbus view of a controller polling the simulated unit over Modbus
// TCP, read and written by independent clients: mbpoll and pymodbus.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kivrel/link/register_map.h"
#include "tests/simulator/process.h"

namespace modbus_view_test {
namespace {

using namespace std::chrono_literals;
using kivrel::link::Space;
using sim_test::Finished;
using sim_test::Process;

// A simulated unit and a controller polling it every 0.2 s with its Modbus
// view on a free port.
class Site {
 public:
  Site(std::vector<std::string> sim_options, std::vector<std::string> host_options) {
    sim_options.insert(sim_options.begin(), {KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0"});
    sim_ = std::make_unique<Process>(sim_options);
    const std::string where = sim_->first_line(10s).value_or("");
    sim_port_ = where.substr(where.rfind(':') + 1);
    std::vector<std::string> host = {KIVREL_HOST_PATH,
                                     "--tcp",
                                     where,
                                     "--interval",
                                     "0.2",
                                     "--timeout",
                                     "0.3",
                                     "--offline-after",
                                     "2",
                                     "--config",
                                     KIVREL_SOURCE_DIR "/examples/kivrel.json",
                                     "--modbus-server",
                                     "0"};
    host.insert(host.end(), host_options.begin(), host_options.end());
    host_ = std::make_unique<Process>(host, dir_.path());
    const std::regex listening("Modbus view on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 200 && view_port_.empty(); ++i) {
      std::smatch found;
      const std::string err = host_->standard_error();
      if (std::regex_search(err, found, listening)) view_port_ = found[1];
      std::this_thread::sleep_for(25ms);
    }
  }

  const std::string& view_port() const { return view_port_; }
  const std::string& sim_port() const { return sim_port_; }
  Process& host() { return *host_; }
  // Ends the simulator only; the controller goes on and has to notice the silence by itself.
  void StopTheUnit() { sim_.reset(); }

  // pymodbus's answer: the values read, "written" or "exception N".
  std::string Client(const std::string& unit, const std::string& what, int address,
                     int number) const {
    const Finished run =
        sim_test::run_program({PYTHON_PATH, BMS_CLIENT_PATH, view_port_, unit, what,
                               std::to_string(address), std::to_string(number)},
                              30s);
    return run.out.substr(0, run.out.find('\n'));
  }

  // What pymodbus reads once the answer is `wanted`; the last answer when
  // it never is.
  std::string ClientOnce(const std::string& wanted, const std::string& what, int address,
                         int count) const {
    std::string answer;
    // Needed because the view shows the last cycle and so trails the unit. There are at most 100
    // tries with a 100 ms pause after each wrong answer, so giving up takes 10 seconds or more.
    for (int i = 0; i < 100 && answer != wanted; ++i) {
      answer = Client("1", what, address, count);
      if (answer != wanted) std::this_thread::sleep_for(100ms);
    }
    return answer;
  }

 private:
  // Declared first and so destroyed last: the controller and the simulator are gone before the
  // directory is removed.
  sim_test::TemporaryDirectory dir_;
  std::unique_ptr<Process> sim_;
  std::string sim_port_;
  std::unique_ptr<Process> host_;
  std::string view_port_;
};

// mbpoll's reading of a polled block, one line, with PDU addresses.
std::string mbpoll_read(const std::string& port, Space space, int address, int count) {
  const Finished read = sim_test::run_program(
      {MBPOLL_PATH, "-0", "-1", "-o", "2", "-p", port, "-t", space == Space::Bit ? "0" : "4", "-r",
       std::to_string(address), "-c", std::to_string(count), "127.0.0.1"});
  std::string values;
  const std::regex value("\\[([0-9]+)\\]:\\s+(-?[0-9]+)");
  for (std::sregex_iterator it(read.out.begin(), read.out.end(), value), end; it != end; ++it)
    values += (*it)[1].str() + "=" + (*it)[2].str() + " ";
  return values.empty() ? read.err : values;
}

TEST(ModbusView, ServesEveryPolledPointAsTheUnitHoldsIt) {
  // Nothing moves the marked values, so the unit's own reply now is what
  // the last cycle read.
  Site site({"--marked-values"}, {});
  ASSERT_FALSE(site.view_port().empty()) << site.host().standard_error();
  ASSERT_EQ(site.ClientOnce("1", "registers", 9001, 1), "1");
  for (const auto& block : kivrel::link::kPolledBlocks) {
    const std::string direct = mbpoll_read(site.sim_port(), block.space, block.first, block.count);
    // Without this check, two readings that failed with the same error text would count as equal.
    ASSERT_NE(direct.find('='), std::string::npos) << direct;
    EXPECT_EQ(mbpoll_read(site.view_port(), block.space, block.first, block.count), direct)
        << block.first;
  }
}

TEST(ModbusView, GivesTheStatusAndAGatewaysExceptions) {
  Site site({}, {});
  ASSERT_FALSE(site.view_port().empty()) << site.host().standard_error();
  ASSERT_EQ(site.ClientOnce("1", "registers", 9001, 1), "1");
  const std::string status = site.Client("1", "registers", 9001, 4);
  // Online, an age whose high word is 0 and whose low word is at most 5 seconds, and no active
  // alarms.
  EXPECT_TRUE(std::regex_match(status, std::regex("1 0 [0-5] 0"))) << status;
  EXPECT_EQ(site.Client("1", "registers", 3515, 1), "exception 2");
  // Unit 2 is not served here, which gives exception 10, whereas exception 11 further down stands
  // for a served unit that is silent.
  EXPECT_EQ(site.Client("2", "registers", 3501, 1), "exception 10");
  // Writing has to be switched on with an option this site was started without, so the function
  // itself is refused.
  EXPECT_EQ(site.Client("1", "write", 3509, 0), "exception 1");

  // Another controller cannot take the port.
  const Finished second = sim_test::run_program(
      {KIVREL_HOST_PATH, "--tcp", "127.0.0.1:9", "--config",
       KIVREL_SOURCE_DIR "/examples/kivrel.json", "--modbus-server", site.view_port()},
      30s);
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("--modbus-server: cannot listen on 127.0.0.1:" + site.view_port()),
            std::string::npos)
      << second.err;

  site.StopTheUnit();
  // The status stays readable after the unit has gone, and waiting for its 0 makes sure that the
  // controller has noticed before the reads below.
  EXPECT_EQ(site.ClientOnce("0", "registers", 9001, 1), "0");
  EXPECT_EQ(site.Client("1", "registers", 3501, 1), "exception 11");
  EXPECT_EQ(site.Client("1", "coils", 8001, 1), "exception 11");
}

TEST(ModbusView, TakesAWriteAsTheCommandByName) {
  Site site({}, {"--modbus-server-writes"});
  ASSERT_FALSE(site.view_port().empty()) << site.host().standard_error();
  ASSERT_EQ(site.ClientOnce("1", "registers", 3509, 1), "1");

  EXPECT_EQ(site.Client("1", "write", 3502, 501), "exception 3");  // above 50 °C
  EXPECT_EQ(site.Client("1", "write", 3509, 0), "written");
  EXPECT_EQ(mbpoll_read(site.sim_port(), Space::Register, 3509, 1), "3509=0 ");
  EXPECT_EQ(mbpoll_read(site.sim_port(), Space::Register, 3502, 1), "3502=180 ");
  EXPECT_EQ(site.ClientOnce("0", "coils", 8001, 1), "0");  // the unit runs no more
  EXPECT_NE(site.host().standard_error().find("command \"off\": acknowledged"), std::string::npos)
      << site.host().standard_error();
}

}  // namespace
}  // namespace modbus_view_test
