// A text member rewritten in the storage of an earlier text of its length.

#include "kivrel/snapshot/reused_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/allocation_counter.h"

namespace {

using kivrel::snapshot::ReusedText;

TEST(ReusedText, EveryWriteShowsItsOwnTextAndCopiesDoNotFollowLaterWrites) {
  Json::Value document;
  ReusedText writer;
  Json::Value kept;
  for (const char* text : {"2024-3-5 8:7:9", "2024-3-5 8:7:10", "2024-3-5 8:7:11", "2024-3-5 8:8:0",
                           "", "2024-12-31 23:59:59"}) {
    writer.Write(document["t"], text);
    EXPECT_EQ(document["t"], Json::Value(text));
    if (kept.isNull()) kept = document["t"];
  }
  EXPECT_EQ(kept, Json::Value("2024-3-5 8:7:9"));
}

TEST(ReusedText, TextsOfLengthsSeenBeforeNeedNoAllocation) {
  Json::Value document;
  ReusedText writer;
  writer.Write(document["t"], "2024-3-5 8:7:9");
  writer.Write(document["t"], "2024-3-5 8:7:10");
  const test_support::AllocationCounter allocations;
  writer.Write(document["t"], "2024-3-5 8:7:11");
  writer.Write(document["t"], "2024-3-5 8:8:0");
  writer.Write(document["t"], "2024-3-5 8:8:1");
  writer.Write(document["t"], "2024-3-5 8:8:10");
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(document["t"], Json::Value("2024-3-5 8:8:10"));
}

// Whoever holds the document may put a value of their own there, even one
// whose storage is theirs; it is replaced, never written into.
TEST(ReusedText, NeverWritesIntoAValueItDidNotPutThere) {
  char theirs[] = "2024-3-5 8:7:9";
  const Json::Value foreign_values[] = {Json::Value(Json::StaticString(theirs)),
                                        Json::Value("2024-3-5 8:7:5"), Json::Value(3.5),
                                        Json::Value()};
  for (const Json::Value& foreign : foreign_values) {
    Json::Value document;
    ReusedText writer;
    writer.Write(document["t"], "2024-3-5 8:7:8");
    document["t"] = foreign;
    writer.Write(document["t"], "2024-3-5 8:7:7");
    writer.Write(document["t"], "2024-3-5 8:7:6");
    EXPECT_EQ(document["t"], Json::Value("2024-3-5 8:7:6")) << foreign.toStyledString();
    EXPECT_STREQ(theirs, "2024-3-5 8:7:9");
  }
}

}  // namespace
