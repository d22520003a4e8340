// Whether a state's snapshot is its block's, member by member, so that the
// changes after it can be read from the blocks: the device's own text, with
// its escapes, is; a snapshot with a member more or less, a value written
// otherwise or another block's is not.
#include "controller/mqtt/block_members.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstring>
#include <string>

#include "controller/outputs/block_snapshot.h"
#include "device/json_text.h"
#include "kivrel/snapshot/snapshot.h"
#include "tests/snapshot/golden.h"

namespace {

using controller::mqtt::BlockMembers;
using controller::mqtt::SnapshotMembers;

Kivrel_Data_t plausible_block() {
  const std::string bytes = test_golden::block_bytes("plausible");
  Kivrel_Data_t block{};
  if (bytes.size() == sizeof block) std::memcpy(&block, bytes.data(), sizeof block);
  return block;
}

// The first member of the document that is neither an object nor a text.
std::string first_number_key(const Json::Value& document) {
  for (const auto& key : document.getMemberNames())
    if (document[key].isDouble()) return key;
  return "";
}

struct RebaseCase {
  const char* name;
  void (*change)(Json::Value& document, Kivrel_Data_t& block);
  device::json::Characters characters;
  bool ready;
};

void PrintTo(const RebaseCase& c, std::ostream* out) { *out << c.name; }

class BlockMembersRebase : public ::testing::TestWithParam<RebaseCase> {};

TEST_P(BlockMembersRebase, TakesUpOnlyTheBlocksOwnSnapshot) {
  Kivrel_Data_t block = plausible_block();
  Json::Value document = controller::snapshot_of_block(
      std::string_view(reinterpret_cast<const char*>(&block), sizeof block));
  ASSERT_FALSE(first_number_key(document).empty());
  GetParam().change(document, block);
  std::string text;
  ASSERT_TRUE(device::json::append_compact(text, document, GetParam().characters));
  SnapshotMembers members;
  members.Take(text);
  BlockMembers from_block;
  EXPECT_EQ(from_block.Rebase(members, block), GetParam().ready);
  EXPECT_EQ(from_block.ready(), GetParam().ready);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, BlockMembersRebase,
    ::testing::Values(
        RebaseCase{"TheDevicesTextWithItsEscapes", [](Json::Value&, Kivrel_Data_t&) {},
                   device::json::Characters::Escaped, true},
        RebaseCase{"TheTextInUtf8", [](Json::Value&, Kivrel_Data_t&) {},
                   device::json::Characters::Utf8, true},
        RebaseCase{"AMemberMore", [](Json::Value& d, Kivrel_Data_t&) { d["more"] = 1; },
                   device::json::Characters::Escaped, false},
        RebaseCase{"AMemberLess",
                   [](Json::Value& d, Kivrel_Data_t&) { d.removeMember(first_number_key(d)); },
                   device::json::Characters::Escaped, false},
        RebaseCase{"AnAlarmFlagMore",
                   [](Json::Value& d, Kivrel_Data_t&) {
                     d[kivrel::snapshot::kAlertArrayKey]["more"] = true;
                   },
                   device::json::Characters::Escaped, false},
        RebaseCase{"AValueWrittenOtherwise",
                   [](Json::Value& d, Kivrel_Data_t&) {
                     const std::string key = first_number_key(d);
                     d[key] = d[key].asString();
                   },
                   device::json::Characters::Escaped, false},
        RebaseCase{"AnotherBlocksTime",
                   [](Json::Value&, Kivrel_Data_t& b) { b.time_stamp.second ^= 1; },
                   device::json::Characters::Escaped, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
