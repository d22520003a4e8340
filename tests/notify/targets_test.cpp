// The "notify" targets as read from a units file or --notify: every member
// as documented, each fault refused with the member named.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "controller/notify/targets.h"
#include "controller/startup_error.h"
#include "tests/simulator/process.h"

namespace {

using controller::StartupError;
using controller::notify::Target;
using controller::notify::target_of_option;
using controller::notify::TargetType;

// Gives the tests real files to name in a target, because target_of_option opens the secret while
// it reads the JSON.
class NotifyTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(secret_) << "the-secret\n";
    // Holds a line end and nothing else: the file exists and is not of size zero, but its first
    // line is empty. SecretFileEmpty depends on that difference.
    std::ofstream(empty_) << "\n";
  }
  // `text` with SECRET and EMPTY standing for the files.
  std::string With(std::string text) const {
    // The search minds the case, so "secret_file" stays as it is while "SECRET" becomes the path.
    // It starts from the front after each replacement and ends because the paths hold neither word
    // in capitals.
    for (const auto& [name, path] : {std::pair{"SECRET", &secret_}, {"EMPTY", &empty_}})
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
        text.replace(at, std::string(name).size(), *path);
    return text;
  }

  // Must stay above the two paths, which are initialised from it in the order of declaration.
  sim_test::TemporaryDirectory dir_;
  std::string secret_ = dir_.path() + "/secret";
  std::string empty_ = dir_.path() + "/empty";
};

TEST_F(NotifyTargets, WebhookWithTheDefaults) {
  const Target t = target_of_option(With(
      R"({"type": "webhook", "url": "https://hooks.example/kivrel", "secret_file": "SECRET"})"));
  EXPECT_EQ(t.type, TargetType::Webhook);
  EXPECT_EQ(t.url, "https://hooks.example/kivrel");
  EXPECT_EQ(t.min_level, 0);
  EXPECT_TRUE(t.units.empty());
  EXPECT_TRUE(t.alarm);
  EXPECT_TRUE(t.communication);
  EXPECT_FALSE(t.command);
  EXPECT_EQ(t.group_seconds, 30);
  EXPECT_TRUE(t.WantsUnit(7));
}

TEST_F(NotifyTargets, EmailWithEveryMember) {
  // "ca" names the secret file, which is no certificate, and is still accepted: at this stage the
  // file has to be there, while its content is not judged.
  const Target t = target_of_option(With(R"({"type": "email", "url": "smtp://mail.example:587",
      "from": "kivrel@room1.example", "to": ["a@example", "b@example"], "starttls": true,
      "user": "room1", "password_file": "SECRET", "ca": "SECRET", "min_level": 2,
      "units": [1, 3], "events": ["alarm", "command"], "group_seconds": 0})"));
  EXPECT_EQ(t.type, TargetType::Email);
  EXPECT_EQ(t.to, (std::vector<std::string>{"a@example", "b@example"}));
  EXPECT_EQ(t.min_level, 2);
  EXPECT_TRUE(t.WantsUnit(3));
  EXPECT_FALSE(t.WantsUnit(2));
  EXPECT_TRUE(t.alarm);
  // A given "events" list replaces the default instead of adding to it: communication is on by
  // default and off here because the list leaves it out.
  EXPECT_FALSE(t.communication);
  EXPECT_TRUE(t.command);
  // Zero is the lowest window allowed and means no grouping; NegativeWindow below covers -1.
  EXPECT_EQ(t.group_seconds, 0);
  EXPECT_EQ(controller::notify::target_label(t), "e-mail smtp://mail.example:587");
}

// A label for the log keeps a path and a query, which may carry a token,
// out of it; the key tells targets apart without holding the URL.
TEST_F(NotifyTargets, LabelAndKeyHoldNoToken) {
  // The token stands in the path and in the query, so a label or key that dropped only one of them
  // would still fail.
  const Target t = target_of_option(With(
      R"({"type": "webhook", "url": "https://hooks.example/T0KEN?key=T0KEN", "secret_file": "SECRET"})"));
  EXPECT_EQ(controller::notify::target_label(t), "webhook https://hooks.example");
  EXPECT_EQ(controller::notify::target_key(t).find("T0KEN"), std::string::npos);
  // Differs from the first target in its URL's path alone. The keys must differ all the same, so
  // the key has to depend on the path without showing it.
  Target other = t;
  other.url = "https://hooks.example/other";
  EXPECT_NE(controller::notify::target_key(t), controller::notify::target_key(other));
}

// A target that must be refused, and a piece of the message expected for it.
struct Refusal {
  const char* name;
  // The JSON as given to With, so SECRET and EMPTY may stand in it.
  const char* target;
  const char* message;  // part of the one line
};

// Without this GoogleTest would print the struct as bytes, which tell nothing about the case that
// failed.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

// Derives from NotifyTargets for With and the two files, and from the interface for the case.
class NotifyRefusals : public NotifyTargets, public ::testing::WithParamInterface<Refusal> {};

TEST_P(NotifyRefusals, NamesTheMember) {
  try {
    target_of_option(With(GetParam().target));
    // Reached only if the target was accepted. Exceptions of another type are not caught here;
    // GoogleTest reports them as a failure of the test.
    FAIL() << "taken";
  } catch (const StartupError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    // rfind with position 0 can match only at the very start, so this checks a prefix: the message
    // has to say which option it is about.
    EXPECT_EQ(message.rfind("--notify: ", 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Members, NotifyRefusals,
    ::testing::Values(
        Refusal{"NotJson", "{", "not a JSON object"},
        Refusal{"NotAnObject", "[1]", "must be an object"},
        Refusal{
            "UnknownMember",
            R"({"type": "webhook", "url": "https://h", "secret_file": "SECRET", "secret": "x"})",
            "unknown member \"secret\""},
        Refusal{"NoType", R"({"url": "https://h", "secret_file": "SECRET"})", "needs \"type\""},
        Refusal{"UnknownType", R"({"type": "sms", "url": "https://h"})", "\"type\" must be"},
        Refusal{"NoUrl", R"({"type": "webhook", "secret_file": "SECRET"})", "needs \"url\""},
        Refusal{"NoSecretFile", R"({"type": "webhook", "url": "https://h"})",
                "needs \"secret_file\""},
        Refusal{"SecretFileMissing",
                R"({"type": "webhook", "url": "https://h", "secret_file": "/nonexistent/s"})",
                "/nonexistent/s"},
        Refusal{"SecretFileEmpty",
                R"({"type": "webhook", "url": "https://h", "secret_file": "EMPTY"})", "empty line"},
        Refusal{"PlainHttpElsewhere",
                R"({"type": "webhook", "url": "http://hooks.example/", "secret_file": "SECRET"})",
                "needs https://"},
        Refusal{"WebhookWithSmtp",
                R"({"type": "webhook", "url": "smtp://h:25", "secret_file": "SECRET"})",
                "a webhook's URL"},
        Refusal{"UserInUrl",
                R"({"type": "webhook", "url": "https://u:p@h/", "secret_file": "SECRET"})",
                "user or password in the URL"},
        Refusal{"NotAUrl", R"({"type": "webhook", "url": "hooks", "secret_file": "SECRET"})",
                "not a URL"},
        Refusal{
            "EmailMemberOnWebhook",
            R"({"type": "webhook", "url": "https://h", "secret_file": "SECRET", "to": ["a@b"]})",
            "\"to\" applies to an e-mail target only"},
        Refusal{
            "WebhookMemberOnEmail",
            R"({"type": "email", "url": "smtp://h", "from": "a@b", "to": ["c@d"], "secret_file": "SECRET"})",
            "\"secret_file\" applies to a webhook only"},
        Refusal{"NoFrom", R"({"type": "email", "url": "smtp://h", "to": ["c@d"]})",
                "needs \"from\""},
        Refusal{"NoTo", R"({"type": "email", "url": "smtp://h", "from": "a@b"})", "needs \"to\""},
        Refusal{"EmptyTo", R"({"type": "email", "url": "smtp://h", "from": "a@b", "to": []})",
                "\"to\" must be"},
        Refusal{"EmailWithHttps",
                R"({"type": "email", "url": "https://h", "from": "a@b", "to": ["c@d"]})",
                "smtp://HOST:PORT or smtps://"},
        Refusal{
            "UserWithoutPassword",
            R"({"type": "email", "url": "smtp://h", "from": "a@b", "to": ["c@d"], "user": "u"})",
            "go together"},
        Refusal{
            "StarttlsOnSmtps",
            R"({"type": "email", "url": "smtps://h", "from": "a@b", "to": ["c@d"], "starttls": true})",
            "applies to smtp:// only"},
        Refusal{
            "PasswordInTheClear",
            R"({"type": "email", "url": "smtp://mail.example", "from": "a@b", "to": ["c@d"], "starttls": false, "user": "u", "password_file": "SECRET"})",
            "in the clear"},
        Refusal{
            "StarttlsNotBoolean",
            R"({"type": "email", "url": "smtp://h", "from": "a@b", "to": ["c@d"], "starttls": "yes"})",
            "\"starttls\" must be true or false"},
        Refusal{
            "NegativeLevel",
            R"({"type": "webhook", "url": "https://h", "secret_file": "SECRET", "min_level": -1})",
            "\"min_level\""},
        Refusal{
            "UnitsNotIds",
            R"({"type": "webhook", "url": "https://h", "secret_file": "SECRET", "units": ["1"]})",
            "\"units\""},
        Refusal{
            "UnknownEvent",
            R"({"type": "webhook", "url": "https://h", "secret_file": "SECRET", "events": ["analog"]})",
            "\"events\""},
        Refusal{
            "NegativeWindow",
            R"({"type": "webhook", "url": "https://h", "secret_file": "SECRET", "group_seconds": -1})",
            "\"group_seconds\""},
        Refusal{
            "CaMissing",
            R"({"type": "webhook", "url": "https://h", "secret_file": "SECRET", "ca": "/nonexistent/ca.pem"})",
            "/nonexistent/ca.pem"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Plain HTTP is for a receiver on this machine only.
TEST_F(NotifyTargets, PlainHttpOnLoopback) {
  for (const char* url :
       {"http://127.0.0.1:8080/hook", "http://localhost/hook", "http://[::1]:80/"})
    EXPECT_NO_THROW(target_of_option(With(
        std::string(R"({"type": "webhook", "secret_file": "SECRET", "url": ")") + url + "\"}")))
        << url;
}

}  // namespace
