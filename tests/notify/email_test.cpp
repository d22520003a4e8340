// kivrel-host with an e-mail target against Debian's aiosmtpd on loopback,
// over STARTTLS with a login: the alarm scenario's messages and the unit
// going offline, their subject and body decoded by Python's mail reader to
// the right UTF-8 text, and a burst of alarms in one message.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/notify/notify_fixture.h"

namespace {

using namespace notify_test;

// The array starts zeroed and gethostname is given one byte less than its size, so the name ends
// in a zero byte even if the system cuts it at 255 characters.
std::string host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

class Email : public NotifyRun {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base's has to be called here or the
    // controller's ini file would be missing from the folder.
    NotifyRun::SetUp();
    make_certificates(dir_.path());
    // This is the password the controller logs in with in every test. StartServer uses the same
    // file by default, so the two sides agree unless a test names another file for the server.
    write_file(Path("password"), "mail password\n");
    std::filesystem::create_directories(Path("mail"));
  }

  // aiosmtpd with STARTTLS, or TLS from the start, and a login whose
  // password is the first line of `password_file`.
  void StartServer(bool implicit_tls = false, const std::string& password_file = "password") {
    std::vector<std::string> arguments{
        "--dir",  Path("mail"), "--cert",          Path("server.crt"), "--key", Path("server.key"),
        "--user", "room1",      "--password-file", Path(password_file)};
    if (implicit_tls) arguments.push_back("--implicit-tls");
    server_ = std::make_unique<PythonServer>("smtp_receiver.py", arguments);
    ASSERT_NE(server_->port, 0);
  }

  std::string Target(double group_seconds, const std::string& scheme = "smtp",
                     const std::string& ca = "ca.crt") const {
    return R"({"type": "email", "url": ")" + scheme +
           "://127.0.0.1:" + std::to_string(server_->port) + R"(", "ca": ")" + Path(ca) +
           R"(", "user": "room1", "password_file": ")" + Path("password") +
           R"(", "from": "kivrel@room1.example", "to": ["ops@example.org",
           "oncall@example.org"], "group_seconds": )" +
           std::to_string(group_seconds) + "}";
  }

  // The stored messages in a stable order, which the tests use as indexes: messages[0] is the
  // first file of this list. It is also polled while the server runs, so files without the .eml
  // ending are left out.
  std::vector<std::string> MessageFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Path("mail")))
      if (entry.path().extension() == ".eml") files.push_back(entry.path().string());
    // Shorter paths sort first, then by text, which puts numbered names in number order: 2.eml
    // comes before 10.eml, where a plain text sort would put 10.eml first.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return files;
  }

  std::vector<Json::Value> Messages() const {
    std::vector<std::string> argv{DEBIAN_PYTHON_PATH,
                                  std::string(KIVREL_TEST_DATA_DIR) + "/notify/decode_mail.py"};
    const auto files = MessageFiles();
    argv.insert(argv.end(), files.begin(), files.end());
    const auto decoded = sim_test::run_program(argv);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    std::vector<Json::Value> messages;
    std::size_t start = 0;
    while (start < decoded.out.size()) {
      const auto end = decoded.out.find('\n', start);
      messages.push_back(json_of(decoded.out.substr(start, end - start)));
      start = end == std::string::npos ? decoded.out.size() : end + 1;
    }
    return messages;
  }

  // Null until StartServer has run; Target dereferences it without a check.
  std::unique_ptr<PythonServer> server_;
};

// The alarm bit is set after one second and cleared after three. The two seconds between are
// longer than the 0.5 s window of the scenario test, so raising and clearing come as two messages
// there.
constexpr const char* kFilterAlarm = R"({"events": [
  {"at": 1, "set": {"bit:8032": 1}},
  {"at": 3, "release": ["bit:8032"], "write": {"bit:8032": 0}}
]})";

TEST_F(Email, TheAlarmScenarioInUtf8) {
  StartServer();
  StartSimulator(kFilterAlarm);
  auto controller = StartController({"--notify", Target(0.5)});
  ASSERT_TRUE(eventually([&] { return MessageFiles().size() >= 2; }, 30s))
      << controller->standard_error();
  // The unit stops answering.
  sim_.reset();
  ASSERT_TRUE(eventually([&] { return MessageFiles().size() >= 3; }, 30s))
      << controller->standard_error();
  Stop(controller);
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 3u);
  const std::string name = alarm_name(kivrel::link::bit(8032));
  ASSERT_FALSE(name.empty());
  const std::string prefix = "[" + host_name() + "] unit 1: ";
  EXPECT_EQ(messages[0]["subject"], prefix + name + " raised (level 2)");
  EXPECT_EQ(messages[1]["subject"], prefix + name + " cleared (level 2)");
  EXPECT_EQ(messages[2]["subject"], prefix + "offline");
  EXPECT_NE(messages[2]["body"].asString().find("  reason:   "), std::string::npos)
      << messages[2]["body"].asString();
  EXPECT_EQ(messages[0]["from"], "kivrel@room1.example");
  EXPECT_EQ(messages[0]["to"], "ops@example.org, oncall@example.org");
  EXPECT_EQ(messages[0]["envelope_to"], "ops@example.org,oncall@example.org");
  EXPECT_EQ(messages[0]["charset"], "utf-8");
  const std::string raised = messages[0]["body"].asString();
  for (const std::string& part : std::vector<std::string>{
           "unit 1: " + name + " raised (level 2)\n", "  alarm:    0401002003 " + name,
           "  level:    2\n", "  since:    ", "main values of the last completed cycle",
           "Return-air temperature", "°C\n", "%RH\n"})
    EXPECT_NE(raised.find(part), std::string::npos) << part << "\n" << raised;
  const std::string cleared = messages[1]["body"].asString();
  EXPECT_NE(cleared.find("  cleared:  "), std::string::npos) << cleared;
  // Since when: the time it was raised, which the first message gave.
  const auto since_of = [](const std::string& body) {
    const auto at = body.find("  since:    ");
    return body.substr(at, body.find('\n', at) - at);
  };
  EXPECT_EQ(since_of(cleared), since_of(raised));
}

// Five alarms of the rule file come at once: one message tells of all of
// them.
TEST_F(Email, ABurstIsOneMessage) {
  StartServer();
  StartSimulator(R"({"events": [{"at": 1, "set": {"bit:8017": 1, "bit:8073": 1, "bit:8043": 1,
                                                  "bit:8022": 1, "bit:8023": 1}}]})");
  auto controller = StartController({"--notify", Target(2)});
  ASSERT_TRUE(eventually([&] { return MessageFiles().size() >= 1; }, 30s))
      << controller->standard_error();
  std::this_thread::sleep_for(3s);  // a second message would have come by now
  Stop(controller);
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string subject = messages[0]["subject"].asString();
  EXPECT_NE(subject.find(" raised (level "), std::string::npos) << subject;
  EXPECT_NE(subject.find(", and 4 more events"), std::string::npos) << subject;
  const std::string body = messages[0]["body"].asString();
  EXPECT_NE(body.find("reports 5 events"), std::string::npos) << body;
  for (const unsigned bit : {8017u, 8073u, 8043u, 8022u, 8023u})
    EXPECT_NE(body.find(alarm_name(kivrel::link::bit(bit)) + " raised"), std::string::npos)
        << bit << body;
}

// A login the server refuses: tried again, nothing sent, and the password
// is not in the log.
TEST_F(Email, AWrongPasswordIsRefusedAndNotLogged) {
  write_file(Path("server-password"), "the server's password\n");
  StartServer(false, "server-password");
  StartSimulator(kFilterAlarm);
  auto controller = StartController({"--notify", Target(0)});
  ASSERT_TRUE(eventually(
      [&] { return controller->standard_error().find("Login denied") != std::string::npos; }, 20s))
      << controller->standard_error();
  const std::string log = Stop(controller);
  EXPECT_TRUE(MessageFiles().empty());
  EXPECT_EQ(log.find("mail password"), std::string::npos) << log;
}

// One way of connecting. The server's certificate is signed by ca.crt each time, so the case
// decides through `ca` whether the controller can verify it.
struct MailTlsCase {
  const char* name;
  bool implicit_tls;
  // Has to fit implicit_tls: smtps speaks TLS from the first byte, smtp starts in plain text.
  const char* scheme;
  const char* ca;
  bool delivered;
  const char* logged;  // part of the controller's log
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const MailTlsCase& c, std::ostream* out) { *out << c.name; }

class EmailTls : public Email, public ::testing::WithParamInterface<MailTlsCase> {};

TEST_P(EmailTls, TheServersCertificateIsChecked) {
  const MailTlsCase& c = GetParam();
  StartServer(c.implicit_tls);
  StartSimulator(kFilterAlarm);
  auto controller = StartController({"--notify", Target(0, c.scheme, c.ca)});
  const std::string logged = c.logged;
  ASSERT_TRUE(eventually(
      [&] { return controller->standard_error().find(logged) != std::string::npos; }, 20s))
      << controller->standard_error();
  if (c.delivered) {
    ASSERT_TRUE(eventually([&] { return !MessageFiles().empty(); }, 20s))
        << controller->standard_error();
  }
  Stop(controller);
  EXPECT_EQ(!MessageFiles().empty(), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, EmailTls,
    ::testing::Values(MailTlsCase{"ImplicitTls", true, "smtps", "ca.crt", true, "alarm raised"},
                      MailTlsCase{"StarttlsAnotherAuthority", false, "smtp", "other-ca.crt", false,
                                  "SSL certificate problem"},
                      MailTlsCase{"ImplicitTlsAnotherAuthority", true, "smtps", "other-ca.crt",
                                  false, "SSL certificate problem"}),
    [](const ::testing::TestParamInfo<MailTlsCase>& info) { return std::string(info.param.name); });

}  // namespace
