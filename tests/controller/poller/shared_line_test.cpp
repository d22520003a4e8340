// One dead unit among live ones on a line, on a manual clock: once it is
// offline it is probed after two rounds and then twice as far apart, up to a
// minute, without retries, so that the others keep their interval; it is
// back with the first probe it answers.

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "tests/controller/poller/poller_fixture.h"

namespace poller_test {
namespace {

using controller::ScriptedLine;
using Act = ScriptedLine::Act;

constexpr int kDeadSlave = 3;
constexpr double kInterval = 1.0;
constexpr double kRequestSeconds = 0.005;
constexpr double kTimeout = 1.0;

// Completed cycles and changes of each unit, by device id.
class Counts : public controller::Sink {
 public:
  void OnCycleCompleted(const controller::CycleCompleted& event) override {
    ++completed[event.device_id];
  }
  void OnCommunicationChanged(const controller::CommunicationChanged& event) override {
    changes[event.device_id].push_back(event.online);
  }
  std::map<unsigned, int> completed;
  std::map<unsigned, std::vector<bool>> changes;
};

struct SharedLine {
  // The unit at kDeadSlave answers nothing until `revives_at` seconds.
  explicit SharedLine(double revives_at)
      : line([this, revives_at](std::size_t index, const controller::Request&) {
          at_request[index] = seconds();
          const bool dead = performing_slave() == kDeadSlave && seconds() < revives_at;
          clock.Advance(dead ? kTimeout : kRequestSeconds);
          return dead ? Act::Ignore : Act::Answer;
        }),
        plugin(KIVREL_PLUGIN_PATH) {
    settings.interval_seconds = kInterval;
    settings.offline_after = 3;
    outputs.Add(counts);
    for (unsigned id = 1; id <= 3; ++id) {
      controller::UnitConfig config;
      config.device_id = id;
      config.slave = static_cast<int>(id);
      config.retries = 2;
      config.timeout_seconds = kTimeout;
      units.push_back(
          std::make_unique<controller::Unit>(std::move(config), plugin, nullptr, false, outputs));
      units.back()->Initialise();
    }
  }
  int performing_slave() const {
    return line.performed().empty() ? 0 : line.performed().back().slave;
  }
  double seconds() { return std::chrono::duration<double>(clock.Now() - start).count(); }

  // Polls until `until` seconds; the times at which the dead unit's cycles
  // began.
  std::vector<double> Run(double until) {
    std::vector<double> probes;
    std::size_t seen = 0;
    clock.while_asleep = [&] {
      const auto& performed = line.performed();
      for (; seen < performed.size(); ++seen)
        if (performed[seen].slave == kDeadSlave && performed[seen].address == first_address)
          probes.push_back(at_request[seen]);
      if (seconds() >= until) stop.Request();
    };
    controller::LinePoller poller(line, {units[0].get(), units[1].get(), units[2].get()}, settings,
                                  outputs, commands, stop, clock);
    poller.Run();
    return probes;
  }

  controller::PollSettings settings;
  controller::StopFlag stop;
  ManualClock clock{stop};
  ManualClock::Clock::time_point start = clock.Now();
  ScriptedLine line;
  controller::PluginLibrary plugin;
  controller::Sinks outputs;
  Counts counts;
  controller::CommandQueue commands{{1, 2, 3}};
  std::vector<std::unique_ptr<controller::Unit>> units;
  int first_address = cycle_requests().front().address;
  std::map<std::size_t, double> at_request;
};

TEST(DeadUnit, IsProbedLessOftenUpToAMinuteWhileTheOthersKeepTheirInterval) {
  SharedLine test(1e9);
  const std::vector<double> cycles_begun = test.Run(600);

  // Three failed cycles (each its first request and two retries), then
  // probes of one request each, two rounds apart, then four, eight, ...
  // rounds of about a second, up to about a minute.
  ASSERT_GE(cycles_begun.size(), 10u);
  std::vector<double> gaps;
  for (std::size_t i = 8; i + 1 < cycles_begun.size(); ++i)
    gaps.push_back(cycles_begun[i + 1] - cycles_begun[i]);
  ASSERT_GE(gaps.size(), 6u);
  EXPECT_LT(gaps[0], 4 * kInterval) << "the first probe";
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], std::min(1.5 * gaps[i - 1], 45.0)) << i;
    EXPECT_LE(gaps[i], 62.0) << i;
  }
  EXPECT_GE(gaps.back(), 45.0);
  // The live units lost no more than the probes' time-outs.
  EXPECT_GE(test.counts.completed[1], 600 / kInterval - 30) << test.counts.completed[1];
  EXPECT_EQ(test.counts.completed[1], test.counts.completed[2]);
  EXPECT_EQ(test.counts.changes[3], std::vector<bool>{false});
}

TEST(DeadUnit, IsBackWithTheFirstProbeItAnswers) {
  SharedLine test(100);
  test.Run(200);
  EXPECT_EQ(test.counts.changes[3], (std::vector<bool>{false, true}));
  EXPECT_GT(test.counts.completed[3], 50);
}

// A reload while the line is polled: the units offered are taken between
// two rounds, a unit left out is polled no more, and a unit that replaces
// one under the same device id goes on as that one stood: offline, and not
// said to be offline again.
TEST(DeadUnit, ReplacedWhileOfflineStaysOfflineUntilItAnswers) {
  SharedLine test(100);
  controller::UnitConfig config;
  config.device_id = kDeadSlave;
  config.slave = kDeadSlave;
  config.timeout_seconds = kTimeout;
  controller::Unit replacement(std::move(config), test.plugin, nullptr, false, test.outputs);
  replacement.Initialise();
  controller::LinePoller poller(test.line,
                                {test.units[0].get(), test.units[1].get(), test.units[2].get()},
                                test.settings, test.outputs, test.commands, test.stop, test.clock);
  int second_at_offer = -1;
  test.clock.while_asleep = [&] {
    if (test.seconds() >= 50 && second_at_offer < 0) {
      second_at_offer = test.counts.completed[2];
      poller.Offer({test.units[0].get(), &replacement});
    }
    if (test.seconds() >= 200) test.stop.Request();
  };
  poller.Run();
  EXPECT_GT(second_at_offer, 0);
  EXPECT_EQ(test.counts.completed[2], second_at_offer) << "a unit left out is still polled";
  EXPECT_EQ(test.counts.changes[3], (std::vector<bool>{false, true}));
  EXPECT_GT(test.counts.completed[3], 50);
}

}  // namespace
}  // namespace poller_test
