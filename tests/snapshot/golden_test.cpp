// Whole snapshot documents compared with golden files made independently of
// this code: the raw block, loaded as a cached block, and the exact text the
// document must serialise to.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kivrel/kivrel.h"
#include "tests/snapshot/golden.h"
#include "tests/support/host_double.h"

namespace {

std::string ReadBlock(const std::string& name) {
  const std::string path = std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/" + name + ".block";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The member a golden line holds, by its name as the snapshot has it; empty
// for the lines that open or close an object.
std::string MemberName(std::string line) {
  if (!line.empty() && line.back() == ',') line.pop_back();
  if (!line.empty() && line.back() == '{') line += '}';
  Json::Value member;
  if (!Json::Reader().parse("{" + line + "}", member) || member.size() != 1) return {};
  return member.getMemberNames().front();
}

// Each member line that differs, with its line number in the golden file.
void ExpectSameMembers(const std::string& golden_file, const std::string& text) {
  const auto expected = test_golden::lines_of(golden_file);
  const auto actual = test_golden::lines_of(test_golden::laid_out(text));
  EXPECT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
    EXPECT_EQ(actual[i], expected[i])
        << "golden file line " << i + 1 << ", member " << MemberName(expected[i]);
}

class GoldenDocument : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenDocument, MatchesByteForByte) {
  test_support::HostDouble host;
  Kivrel device;
  device.b_mode_ = 2;
  host.Attach(device);
  const std::string block = ReadBlock(GetParam());
  ASSERT_EQ(block.size(), sizeof(Kivrel_Data_t));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(device.LoadFromCache(block));
  testing::internal::GetCapturedStdout();
  device.GenJsonData();
  const std::string file = test_golden::file_text(GetParam());
  ASSERT_FALSE(file.empty());
  const std::string golden = test_golden::compact_text(file);

  const std::string written = Json::FastWriter().write(device.json_data_);
  ExpectSameMembers(file, written);
  EXPECT_TRUE(written == golden) << "the document's text is not the golden text byte for byte";

  std::string text(golden.size(), '\0');
  int used = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(
      device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), used), 0);
  testing::internal::GetCapturedStdout();
  text.resize(static_cast<std::size_t>(used));
  ExpectSameMembers(file, text);
  EXPECT_TRUE(text == golden) << "the text of code 801 is not the golden text byte for byte";
}

INSTANTIATE_TEST_SUITE_P(Blocks, GoldenDocument, ::testing::Values("zero", "random", "plausible"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
