// The snapshot's members read from its text: what counts as a new set of
// members, and what a changes message carries, for texts whose values hold
// the characters that end members and objects.
#include "controller/mqtt/snapshot_members.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using controller::mqtt::SnapshotMembers;
using Update = SnapshotMembers::Update;

// Both texts are JSON as a unit might give it; the second is taken after the first has become the
// state, and update is what that second Take must return.
struct MembersCase {
  const char* name;
  const char* first;
  const char* second;
  Update update;
  const char* changes;  // the "changes" member after the second, on the first as the state
};

void PrintTo(const MembersCase& c, std::ostream* out) { *out << c.name; }

class SnapshotMembersTake : public ::testing::TestWithParam<MembersCase> {};

TEST_P(SnapshotMembersTake, TellsNewMembersFromNewValues) {
  SnapshotMembers members;
  EXPECT_EQ(members.Take(GetParam().first), Update::Members);
  members.Rebase();
  EXPECT_EQ(members.Take(GetParam().second), GetParam().update);
  EXPECT_EQ(members.ChangesPayload(1, 2, "T"), std::string("{\"base\":1,\"changes\":") +
                                                   GetParam().changes +
                                                   ",\"cycle\":2,\"time\":\"T\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SnapshotMembersTake,
    ::testing::Values(
        MembersCase{"SameValues", "{\"a\":1,\"b\":\"x\"}\n", "{\"a\":1,\"b\":\"x\"}\n",
                    Update::Same, "{}"},
        MembersCase{"OneValue", R"({"a":1,"b":"x"})", R"({"a":1.5,"b":"x"})", Update::Values,
                    R"({"a":1.5})"},
        MembersCase{"TextsHoldingCommasBracesAndQuotes", R"({"a":"1,\"}","b":"{x]"})",
                    R"({"a":"1,\"}","b":"{y]"})", Update::Values, R"({"b":"{y]"})"},
        MembersCase{"EscapedTextsWrittenAsUtf8", R"({"\u6e29":"\u5ea6"})", R"({"\u6e29":"\u5ea7"})",
                    Update::Values, "{\"\xe6\xb8\xa9\":\"\xe5\xba\xa7\"}"},
        MembersCase{"AnObjectMemberByItsMembers", R"({"A":{"f":false,"g":[1,{"h":2}]},"b":0})",
                    R"({"A":{"f":true,"g":[1,{"h":2}]},"b":0})", Update::Values,
                    R"({"A":{"f":true}})"},
        MembersCase{"AMemberAppears", R"({"a":1})", R"({"a":1,"b":2})", Update::Members, "{}"},
        MembersCase{"AnObjectsMemberAppears", R"({"A":{"f":false}})",
                    R"({"A":{"f":false,"g":true}})", Update::Members, "{}"},
        MembersCase{"AValueBecomesAnObject", R"({"a":1})", R"({"a":{}})", Update::Members, "{}"},
        MembersCase{"SpacesBetween", "{ \"a\" : 1 , \"b\" : [ 1, 2 ] }",
                    "{ \"a\" : 2 , \"b\" : [ 1, 2 ] }", Update::Values, R"({"a":2})"},
        MembersCase{"NoObject", "[1,2]", "[1,2]", Update::Members, "{}"},
        MembersCase{"CutShort", R"({"a":1})", R"({"a":"1)", Update::Members, "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The list gathers over several Takes until the next Rebase, and each entry shows the latest
// value.
TEST(SnapshotMembers, CarriesEveryMemberChangedSinceTheStateAsItIsNow) {
  SnapshotMembers members;
  members.Take(R"({"a":1,"b":2,"c":3})");
  members.Rebase();
  members.Take(R"({"a":5,"b":2,"c":3})");
  // Here a returns to 1, its value in the state, but is still listed: a reader who saw the message
  // with 5 would otherwise keep it. The untouched c is left out.
  members.Take(R"({"a":1,"b":6,"c":3})");
  EXPECT_EQ(members.ChangesPayload(1, 3, "T"),
            R"({"base":1,"changes":{"a":1,"b":6},"cycle":3,"time":"T"})");
  // Makes the current values the new state and empties the list, so taking the same text again
  // gives Same and no changes.
  members.Rebase();
  EXPECT_EQ(members.Take(R"({"a":1,"b":6,"c":3})"), Update::Same);
  EXPECT_EQ(members.ChangesPayload(3, 4, "T"), R"({"base":3,"changes":{},"cycle":4,"time":"T"})");
}

}  // namespace
