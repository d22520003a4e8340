// Which requests the unit answers and which it refuses.

#include <gtest/gtest.h>

#include "simulator/request.h"

namespace sim_test {
namespace {

using sim::Request;
using sim::Verdict;

// One request, written as function, address and count, with the verdict expected for it.
struct JudgeCase {
  Request request;
  Verdict verdict;
};

TEST(Judge, AnswersExactlyThePolledBlocks) {
  const JudgeCase cases[] = {
      // clang-format off
      {{1, 8001, 32}, Verdict::Answer},
      {{1, 8030, 5}, Verdict::Answer},           // neighbouring blocks, no gap
      {{1, 8001, 81}, Verdict::IllegalAddress},  // runs into 8076..8079
      {{1, 8132, 1}, Verdict::IllegalAddress},
      {{1, 6201, 9}, Verdict::IllegalAddress},   // one past the end
      {{3, 3501, 14}, Verdict::Answer},
      {{3, 3500, 2}, Verdict::IllegalAddress},   // one before the start
      {{3, 8120, 2}, Verdict::IllegalAddress},
      {{3, 8508, 1}, Verdict::IllegalAddress},
      {{6, 3509, 1}, Verdict::Answer},
      {{6, 3515, 1}, Verdict::IllegalAddress},
      {{16, 3513, 2}, Verdict::Answer},
      {{16, 3513, 3}, Verdict::IllegalAddress},
      {{2, 8001, 1}, Verdict::IllegalAddress},   // no inputs
      {{4, 8001, 1}, Verdict::IllegalAddress},
      {{3, 8001, 0}, Verdict::IllegalValue},
      {{3, 8001, 126}, Verdict::IllegalValue},
      {{5, 8001, 1}, Verdict::IllegalFunction},  // status bits are not written
      {{17, 0, 0}, Verdict::IllegalFunction},
      // clang-format on
  };
  for (const auto& c : cases)
    EXPECT_EQ(sim::judge(c.request), c.verdict) << "function " << c.request.function << " at "
                                                << c.request.address << " x" << c.request.count;
}

TEST(DecodeRequest, ReadsAddressAndCountAfterTheHeader) {
  // The second argument is the length of the header, here the unit id alone. 0x1F41 is 8001 and
  // 0x0028 is 40.
  const std::uint8_t read[] = {0x01, 0x03, 0x1F, 0x41, 0x00, 0x28};
  const Request decoded = sim::decode_request(read, 1);
  EXPECT_EQ(decoded.function, 3);
  EXPECT_EQ(decoded.address, 8001);
  EXPECT_EQ(decoded.count, 40);

  // Function 6 carries a value where a read carries its count. The value here is 0, so a count of
  // 1 shows that the field was not taken for one.
  const std::uint8_t write[] = {0x01, 0x06, 0x0D, 0xB5, 0x00, 0x00};
  EXPECT_EQ(sim::decode_request(write, 1).count, 1);
}

}  // namespace
}  // namespace sim_test
