// Whole snapshot documents compared with golden files made independently of
// this code: the raw block, loaded as a cached block, and the exact text the
// document must serialise to.

#include <gtest/gtest.h>
#include <json/writer.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "kivrel/kivrel.h"
#include "tests/support/host_double.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string DataFile(const std::string& name) {
  return ReadFile(std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/" + name);
}

class GoldenDocument : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenDocument, MatchesByteForByte) {
  test_support::HostDouble host;
  Kivrel device;
  device.b_mode_ = 2;
  host.Attach(device);
  const std::string block = DataFile(std::string(GetParam()) + ".block");
  ASSERT_EQ(block.size(), sizeof(Kivrel_Data_t));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(device.LoadFromCache(block));
  testing::internal::GetCapturedStdout();
  device.GenJsonData();
  const std::string golden = DataFile(std::string(GetParam()) + ".golden.json");
  EXPECT_EQ(Json::FastWriter().write(device.json_data_), golden);
  std::string text(golden.size(), '\0');
  int used = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), used), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.substr(0, static_cast<std::size_t>(used)), golden);
}

INSTANTIATE_TEST_SUITE_P(Blocks, GoldenDocument,
                         ::testing::Values("zero", "random", "plausible"));

}  // namespace
