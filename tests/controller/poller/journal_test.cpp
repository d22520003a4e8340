// The journal of a healthy unit at the default level: an hour of polling on
// the manual clock, with an alarm raised and cleared and the unit offline
// for a while, holds those changes and the hour's summary, and nothing of
// the cycles themselves or of what the device printed.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "controller/device_output.h"
#include "controller/outputs/cycle_journal.h"
#include "controller/outputs/writer.h"
#include "tests/controller/poller/poller_fixture.h"

namespace poller_test {
namespace {

using controller::ScriptedLine;

constexpr double kInterval = 5;
// In seconds from the start: the alarm's bit set, and the unit not answering.
constexpr double kAlarmFrom = 600, kAlarmTo = 1200;
constexpr double kDeadFrom = 1800, kDeadTo = 1815;  // three cycles

// Each line as "LEVEL TEXT", without its time.
std::vector<std::string> journal_lines(const std::string& text) {
  static const std::regex timed(R"(^\S+ (error|warning|info|debug) (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    lines.push_back(std::regex_match(line, match, timed) ? match[1].str() + " " + match[2].str()
                                                         : "unparsed: " + line);
  }
  return lines;
}

TEST(Journal, OfAHealthyUnitOverAnHourHoldsItsChangesAndTheSummary) {
  bool dead = false;
  // Rule mode 0 reports the first alarm point, from bit 8017.
  PollerTest test(
      [&dead](std::size_t, const controller::Request&) {
        return dead ? ScriptedLine::Act::Ignore : ScriptedLine::Act::Answer;
      },
      "{\"appSetting\": {\"b_mode\": 0}}", 0);
  test.settings.interval_seconds = kInterval;
  const auto epoch = test.clock.Now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(test.clock.Now() - epoch).count();
  };
  const controller::LocalTime start = boost::posix_time::time_from_string("2026-03-01 10:00:00");
  test.UseDeviceClock(
      [&] { return start + boost::posix_time::milliseconds(static_cast<long>(elapsed() * 1000)); });
  test.clock.while_asleep = [&] {
    const double now = elapsed();
    test.line.SetBit(8017, now >= kAlarmFrom && now < kAlarmTo ? 1 : 0);
    dead = now >= kDeadFrom && now < kDeadTo;
  };
  controller::CycleJournal journal;
  controller::WriterSettings settings;
  settings.round_seconds = 0;
  settings.wait_for_room = true;  // the scripted clock polls as fast as the journal allows
  controller::Writer writer({1}, settings, nullptr, journal, {}, [](const std::string&) {});
  writer.Start();
  test.AddOutput(writer);

  testing::internal::CaptureStderr();
  bool polled = false;
  {
    const controller::DeviceOutput device_output;
    // The cycles up to the first an hour after the first: 721, three failed.
    polled = test.Poll(3600 / static_cast<long long>(kInterval) + 1 - 3);
  }
  EXPECT_TRUE(writer.Stop());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(polled) << err;

  const auto first = cycle_requests().front();
  const std::string unanswered = "function " + std::to_string(static_cast<int>(first.function)) +
                                 " at " + std::to_string(first.address) + " count " +
                                 std::to_string(first.count) + " failed: " + ScriptedLine::kNoReply;
  const std::vector<std::string> wanted = {
      "warning unit 1: alarm raised: 12017 ",
      "info unit 1: alarm cleared: 12017 ",
      "warning unit 1: " + unanswered,
      "warning unit 1: " + unanswered,
      "warning unit 1: " + unanswered,
      "warning unit 1: offline after 3 failed cycles: " + unanswered,
      "info unit 1: online again",
      "info unit 1: in the last hour 717 cycles completed, 3 failed, 0 requests sent again",
  };
  const auto lines = journal_lines(err);
  ASSERT_EQ(lines.size(), wanted.size()) << err;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    EXPECT_EQ(lines[i].rfind(wanted[i], 0), 0u) << lines[i] << "\nwanted: " << wanted[i];
}

}  // namespace
}  // namespace poller_test
