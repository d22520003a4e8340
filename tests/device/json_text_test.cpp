// JSON text written into a reused buffer matches, byte for byte, what the
// JSON library's compact writer and stream output write, or leaves the value
// to the library.

#include "device/json_text.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

#include "tests/snapshot/golden.h"
#include "tests/support/allocation_counter.h"

namespace {

// Compares device::json with the JSON library, which computes the expected text at run time.
// append_compact is held against the library's compact writer: it adds its text behind what the
// string holds and returns true, or returns false and leaves the string alone. write_plain is held
// against the library's stream output and replaces the string in either case. Fixed values cover
// the edge cases, generated documents cover combinations, and the last test counts allocations
// when a buffer is written a second time.
std::string library_compact(const Json::Value& value) {
  std::string text = Json::FastWriter().write(value);
  text.pop_back();  // its line feed
  return text;
}

std::string library_stream(const Json::Value& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The name becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct PlainCase {
  const char* name;
  Json::Value value;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class PlainValue : public testing::TestWithParam<PlainCase> {};

TEST_P(PlainValue, IsWrittenAsTheLibraryWritesIt) {
  const Json::Value& value = GetParam().value;
  // Both strings start with old text to tell appending from replacing: for -5 the first must end
  // as "stale-5", the second as "-5".
  std::string compact = "stale";
  ASSERT_TRUE(device::json::append_compact(compact, value));
  EXPECT_EQ(compact, "stale" + library_compact(value));
  std::string plain = "stale";
  device::json::write_plain(plain, value);
  EXPECT_EQ(plain, library_stream(value));
  // The same value again as a member, under a key whose quotes, slash and non-ASCII character put
  // the key through escaping too.
  Json::Value object;
  object["键/\"k\""] = value;
  std::string member;
  ASSERT_TRUE(device::json::append_compact(member, object));
  EXPECT_EQ(member, library_compact(object));
}

// Chosen at the edges of number and text formatting. The widened single is 23.1 held as a float,
// about 23.1000004 as a double, so its extra digits must appear as the library prints them.
INSTANTIATE_TEST_SUITE_P(
    Values, PlainValue,
    testing::Values(
        PlainCase{"null", Json::Value()}, PlainCase{"negative_int", Json::Value(-5)},
        PlainCase{"largest_uint", Json::Value(std::numeric_limits<Json::UInt64>::max())},
        PlainCase{"smallest_int", Json::Value(std::numeric_limits<Json::Int64>::min())},
        PlainCase{"whole_real", Json::Value(31.0)}, PlainCase{"zero", Json::Value(0.0)},
        PlainCase{"negative_zero", Json::Value(-0.0)}, PlainCase{"half", Json::Value(25.5)},
        PlainCase{"tenth_below_zero", Json::Value(-0.1)},
        PlainCase{"widened_single", Json::Value(static_cast<double>(231.0f / 10.0f))},
        PlainCase{"large", Json::Value(1e20)}, PlainCase{"small", Json::Value(1.5e-7)},
        PlainCase{"largest_count", Json::Value(65535.0)},
        PlainCase{"largest_double", Json::Value(std::numeric_limits<double>::max())},
        PlainCase{"tiny_double", Json::Value(std::numeric_limits<double>::denorm_min())},
        PlainCase{"true", Json::Value(true)}, PlainCase{"false", Json::Value(false)},
        PlainCase{"empty_text", Json::Value("")}, PlainCase{"ascii", Json::Value("plain text")},
        PlainCase{"chinese", Json::Value("传感器故障")},
        PlainCase{"escapes", Json::Value("q\"b\\s/\b\f\n\r\t")},
        PlainCase{"controls", Json::Value("\x01\x1f\x7f")},
        PlainCase{"two_byte", Json::Value("é°")},
        PlainCase{"four_byte", Json::Value("\xF0\x9F\x98\x80")},
        PlainCase{"empty_object", Json::Value(Json::objectValue)}),
    [](const testing::TestParamInfo<PlainCase>& info) { return info.param.name; });

// Texts the writer leaves to the library; what the library then writes is
// the library's business.
TEST(JsonText, LeavesToTheLibraryWhatItDoesNotWrite) {
  const Json::Value left[] = {Json::Value(std::nan("")),    Json::Value(HUGE_VAL),
                              Json::Value(-HUGE_VAL),       Json::Value("\xFF"),
                              Json::Value("\xC0\x80"),      Json::Value("\xED\xA0\x80"),
                              Json::Value("\xE4\xBC"),      Json::Value(std::string("a\0b", 3)),
                              Json::Value(Json::arrayValue)};
  for (const Json::Value& value : left) {
    std::string out = "kept";
    EXPECT_FALSE(device::json::append_compact(out, value)) << library_compact(value);
    EXPECT_EQ(out, "kept");
    device::json::write_plain(out, value);
    EXPECT_EQ(out, library_stream(value));
  }
}

std::string random_text(std::mt19937& random) {
  static const char* const pieces[] = {
      "a",    "Z",        "9",    " ", "\"", "\\", "/",
      "\n",   "\x01",     "\x7f", "é", "温", "度", "\xF0\x9F\x98\x80",
      "\xFF", "\xE4\xBC", ":",    ","};
  std::string text;
  const int length = static_cast<int>(random() % 8);
  for (int i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
  return text;
}

Json::Value random_value(std::mt19937& random, int depth) {
  switch (random() % (depth > 2 ? 6 : 7)) {
    case 0: return Json::Value();
    case 1:
      return Json::Value(
          static_cast<Json::Int64>(static_cast<Json::Int64>(random()) - (Json::Int64{1} << 31)));
    case 2:
      return Json::Value(std::ldexp(static_cast<double>(random()) - 2147483648.0,
                                    static_cast<int>(random() % 200) - 100));
    case 3: return Json::Value(static_cast<double>(static_cast<std::int16_t>(random())) / 10.0);
    case 4: return Json::Value(random_text(random));
    case 5: return Json::Value(random() % 2 == 0);
    default: {
      Json::Value object(Json::objectValue);
      const int members = static_cast<int>(random() % 6);
      for (int i = 0; i < members; ++i)
        object[random_text(random)] = random_value(random, depth + 1);
      return object;
    }
  }
}

TEST(JsonText, ManyDocumentsAreWrittenAsTheLibraryWritesThem) {
  // The fixed seed gives the same documents on each run, so the index printed on a failure leads
  // back to the same document.
  std::mt19937 random(19);
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    Json::Value document(Json::objectValue);
    document["v"] = random_value(random, 0);
    std::string out;
    if (!device::json::append_compact(out, document)) continue;
    ++written;
    ASSERT_EQ(out, library_compact(document)) << i;
  }
  // Refused documents are skipped above; without this floor a writer that refused everything would
  // pass.
  EXPECT_GT(written, 1000);
}

TEST(JsonText, ASnapshotIsWrittenIntoItsBufferWithoutAllocating) {
  const std::string golden = test_golden::compact_text(test_golden::file_text("plausible"));
  Json::Value document;
  ASSERT_TRUE(Json::Reader().parse(golden, document));
  std::string out;
  ASSERT_TRUE(device::json::append_compact(out, document));
  // The first write has grown the buffer, and clear keeps its capacity. The counter starts only
  // afterwards, so it sees the second write alone.
  out.clear();
  const test_support::AllocationCounter allocations;
  ASSERT_TRUE(device::json::append_compact(out, document));
  EXPECT_EQ(allocations.count(), 0u);
  // The golden text ends in a line feed that append_compact does not write. This concatenation may
  // allocate, but the count has already been checked.
  EXPECT_EQ(out + "\n", golden);
}

}  // namespace
