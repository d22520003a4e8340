#pragma once
// A unit in the same process as the poller, for tests: it answers reads from
// its own bits and registers, takes writes into them, records every request
// performed, and meets the requests a script names with a refusal, no reply,
// a dropped connection or a line found out of step. Connecting can be made to
// fail a number of times; the line can be made unsure of its replies, with
// each confirmation answered by a script.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controller/line/line.h"

namespace controller {

class ScriptedLine : public Line {
 public:
  enum class Act { Answer, Refuse, Busy, Ignore, Corrupt, Drop, OutOfStep };
  // Decides how the request with the given running index (from 0) is met.
  using Script = std::function<Act(std::size_t index, const Request& request)>;

  struct Performed {
    Function function;
    int slave;
    int address;
    int count;  // bits or registers; for a single write the value written
    bool operator==(const Performed& other) const {
      return function == other.function && slave == other.slave && address == other.address &&
             count == other.count;
    }
  };

  static constexpr const char* kRefusal = "exception 2 ILLEGAL DATA ADDRESS";
  static constexpr const char* kBusy = "exception 6 SERVER DEVICE BUSY";
  static constexpr const char* kNoReply = "timeout: no reply";
  static constexpr const char* kBadCrc = "bad CRC";
  static constexpr const char* kDropped = "Connection reset by peer";
  static constexpr const char* kNotListening = "Connection refused";
  static constexpr const char* kOutOfStep = "line out of step: a second frame came";

  explicit ScriptedLine(Script script = {});

  void FailConnects(int times) { failing_connects_ = times; }
  // From now on the line is unsure of every reply; each ConfirmInStep asks
  // `confirm` with its running index (from 0), and is recorded with the
  // number of requests performed by then.
  void BeUnsure(std::function<bool(std::size_t index)> confirm) { confirm_ = std::move(confirm); }
  const std::vector<std::size_t>& confirmed_after() const { return confirmed_after_; }
  void SetBit(int address, std::uint8_t value) {
    bits_.at(static_cast<std::size_t>(address)) = value;
  }
  void SetRegister(int address, std::uint16_t value) {
    registers_.at(static_cast<std::size_t>(address)) = value;
  }
  std::uint16_t Register(int address) const {
    return registers_.at(static_cast<std::size_t>(address));
  }
  const std::vector<Performed>& performed() const { return performed_; }
  int connects() const { return connects_; }

  const std::string& name() const override { return name_; }
  bool connected() const override { return connected_; }
  bool Connect(double timeout_seconds, std::string& why) override;
  void Close() override { connected_ = false; }
  void Perform(const Request& request, int slave, double timeout_seconds, Reply& reply) override;
  bool unsure(int) const override { return static_cast<bool>(confirm_); }
  bool ConfirmInStep(int slave, std::string& why) override;

 private:
  void Answer(const Request& request, Reply& reply);
  static void Fail(Reply& reply, Outcome outcome, Failure failure, const char* reason);

  Script script_;
  std::string name_ = "scripted";
  bool connected_ = false;
  int failing_connects_ = 0;
  int connects_ = 0;
  std::vector<std::uint8_t> bits_;
  std::vector<std::uint16_t> registers_;
  std::vector<Performed> performed_;
  std::function<bool(std::size_t)> confirm_;
  std::vector<std::size_t> confirmed_after_;
};

}  // namespace controller
