#pragma once
// A line that answers from a recorded data block instead of a unit: each read
// of a polled block gets the bytes the block holds for it, as the unit sent
// them in the cycle the block was recorded in. Requests the recording cannot
// answer (writes, addresses no block polls) are refused as a unit refuses an
// address it does not have.

#include <string>
#include <string_view>

#include "controller/line/line.h"

namespace controller {

class ReplayLine : public Line {
 public:
  static constexpr const char* kNoSuchAddress = "exception 2 ILLEGAL DATA ADDRESS";
  static constexpr const char* kNoWrites = "not sent: a recording takes no writes";

  // The block the next requests are answered from; it must stay valid and
  // hold a whole data block while they are performed.
  void AnswerFrom(std::string_view block) { block_ = block; }

  const std::string& name() const override { return name_; }
  bool connected() const override { return true; }
  bool Connect(double, std::string&) override { return true; }
  void Close() override {}
  void Perform(const Request& request, int slave, double timeout_seconds, Reply& reply) override;

 private:
  std::string name_ = "recording";
  std::string_view block_;
};

}  // namespace controller
