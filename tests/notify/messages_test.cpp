// What a receiver gets: the records, the webhook's body and signature, the
// e-mail's subject as RFC 2047 words and its plain-text body.
#include <json/value.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>
#include <vector>

#include "controller/input_text.h"
#include "controller/json_line.h"
#include "controller/notify/messages.h"
#include "controller/notify/signature.h"
#include "controller/notify/transport.h"
#include "tests/notify/notify_fixture.h"

namespace {

using namespace controller::notify;
using boost::posix_time::time_from_string;

// The filter alarm's name, from the unit's own alarm table.
std::string filter_alarm_name() { return notify_test::alarm_name(kivrel::link::bit(8032)); }

// The same alarm at its two ends: raised at 10:54:30, cleared at 11:02:00. The event holds only
// its own time, so tests of a cleared alarm pass the time of raising to alarm_record separately.
controller::AlarmChanged filter_alarm(const std::string& name, bool raised) {
  controller::AlarmChanged event;
  event.device_id = 1;
  event.time = time_from_string(raised ? "2026-12-21 10:54:30" : "2026-12-21 11:02:00");
  event.id = "0401002003";
  event.alarm_id = "0401002003";
  event.name = name;
  event.text = name;
  event.level = 2;
  event.raised = raised;
  return event;
}

// Unit and level are read back from the record, so the queue's fields and its JSON cannot
// disagree. A record without a level gives 0, since jsoncpp turns null into 0. The kind is Alarm
// whatever the record holds.
QueuedEvent queued(long long seq, const Json::Value& record) {
  return {seq, record["unit"].asUInt(), EventKind::Alarm, record["level"].asInt(),
          controller::json_line(record)};
}

// Decodes "=?UTF-8?B?...?=" words as a mail reader does.
std::string decoded_header(const std::string& header) {
  std::string text;
  std::size_t at = 0;
  // Only the encoded words are collected; whatever stands between them is dropped. A header that
  // left part of the text plain would therefore not compare equal to the subject.
  while ((at = header.find("=?UTF-8?B?", at)) != std::string::npos) {
    // 10 is the length of the prefix =?UTF-8?B? itself. Base64 has no question mark, so the next
    // ?= is the end of this word.
    const auto start = at + 10;
    const auto end = header.find("?=", start);
    const std::string word = header.substr(start, end - start);
    std::string bytes(word.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(word.data()),
                                       static_cast<int>(word.size()));
    // EVP_DecodeBlock counts three bytes for every four characters and decodes padding as zero
    // bytes. "YQ==" gives 3, less two equals signs is 1, the single byte "a".
    bytes.resize(static_cast<std::size_t>(length) - std::count(word.begin(), word.end(), '='));
    text += bytes;
    at = end + 2;
  }
  return text;
}

TEST(NotifyMessages, TheSubjectOfARaisedAlarm) {
  const std::string name = filter_alarm_name();
  ASSERT_FALSE(name.empty());
  const auto event = queued(7, alarm_record(filter_alarm(name, true), {}));
  EXPECT_EQ(email_subject({event}, "room1"), "[room1] unit 1: " + name + " raised (level 2)");
  const auto cleared =
      queued(8, alarm_record(filter_alarm(name, false), time_from_string("2026-12-21 10:54:30")));
  EXPECT_EQ(email_subject({event, cleared}, "room1"),
            "[room1] unit 1: " + name + " raised (level 2), and 1 more event");
}

// Each word at most 75 characters, of whole UTF-8 characters, decoding to
// the text; ASCII stays plain.
TEST(NotifyMessages, EncodedWords) {
  const std::string subject =
      "[room1] unit 1: " + filter_alarm_name() + filter_alarm_name() + " raised (level 2)";
  const std::string header = encoded_header_text(subject);
  EXPECT_EQ(decoded_header(header), subject);
  std::size_t start = 0;
  while (start < header.size()) {
    const auto end = std::min(header.find("\r\n ", start), header.size());
    const std::string word = header.substr(start, end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    start = end + 3;
  }
  EXPECT_GT(header.find("\r\n "), 0u);
  EXPECT_EQ(encoded_header_text("[room1] unit 1: offline"), "[room1] unit 1: offline");
  // A line end in a text never makes a header of its own.
  EXPECT_EQ(encoded_header_text("a\r\nBcc: x").find('\n'), std::string::npos);
}

TEST(NotifyMessages, TheBodySaysSinceWhenAndTheValues) {
  const std::string name = filter_alarm_name();
  Json::Value record =
      alarm_record(filter_alarm(name, false), time_from_string("2026-12-21 10:54:30"));
  record["values"] = Json::Value(Json::arrayValue);
  Json::Value value;
  value["label"] = "Return-air temperature";
  value["text"] = "24.2";
  value["unit"] = "°C";
  value["value"] = 24.2;
  record["values"].append(value);
  const std::string text = email_text({queued(9, record)}, "room1");
  EXPECT_NE(text.find("unit 1: " + name + " cleared (level 2)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("since:    2026-12-21 10:54:30 "), std::string::npos) << text;
  EXPECT_NE(text.find("cleared:  2026-12-21 11:02:00 "), std::string::npos) << text;
  EXPECT_NE(text.find("level:    2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("event:    #9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Return-air temperature  24.2 °C\n"), std::string::npos) << text;
}

TEST(NotifyMessages, WebhookBodyCarriesEachSeq) {
  const auto first = queued(3, alarm_record(filter_alarm("a", true), {}));
  const auto second = queued(
      4, communication_record({1, time_from_string("2026-12-21 10:55:00"), false, "no answer"}));
  Json::Value body;
  std::string reason;
  ASSERT_TRUE(controller::parse_json(webhook_body({first, second}, "room1"), body, reason))
      << reason;
  EXPECT_EQ(body["controller"], "room1");
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][0]["seq"], 3);
  EXPECT_EQ(body["events"][0]["state"], "raised");
  EXPECT_EQ(body["events"][1]["seq"], 4);
  EXPECT_EQ(body["events"][1]["kind"], "communication");
  EXPECT_EQ(body["events"][1]["state"], "offline");
}

// RFC 4231, test case 2.
TEST(NotifyMessages, SignatureIsHmacSha256) {
  // The first argument is the key, the second the signed text. Comparing the whole string also
  // fixes the "sha256=" prefix and the lower-case hex digits that a receiver compares with.
  EXPECT_EQ(signature_header_value("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
