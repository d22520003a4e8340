// A unit that answers a write otherwise (--answer-write): the register takes
// the other value and the reply says so; other registers echo what they got.

#include <gtest/gtest.h>

#include <cstdint>

#include "simulator/reply.h"
#include "simulator/unit_store.h"

namespace sim_test {
namespace {

using sim::Space;

struct WriteCase {
  const char* name;
  int address;
  std::uint16_t written;
  std::uint16_t answered;  // the value in the reply, and in the register after
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class WriteAnswer : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteAnswer, TheRegisterTakesWhatTheReplySays) {
  const WriteCase& c = GetParam();
  sim::UnitStore store;
  store.answer_writes(3509, 7);
  const std::uint8_t request[] = {
      6, static_cast<std::uint8_t>(c.address >> 8), static_cast<std::uint8_t>(c.address & 0xff),
      static_cast<std::uint8_t>(c.written >> 8), static_cast<std::uint8_t>(c.written & 0xff)};
  std::uint8_t reply[256] = {};
  ASSERT_EQ(sim::reply_to(store, request, sizeof request, 0, reply), 5);
  EXPECT_EQ(reply[0], 6);
  EXPECT_EQ((reply[1] << 8) | reply[2], c.address);
  EXPECT_EQ((reply[3] << 8) | reply[4], c.answered);
  EXPECT_EQ(store.value(Space::Register, c.address), c.answered);
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteAnswer,
                         testing::Values(WriteCase{"AnsweredOtherwise", 3509, 0, 7},
                                         WriteCase{"OtherRegisterEchoes", 3502, 225, 225}),
                         [](const testing::TestParamInfo<WriteCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace sim_test
