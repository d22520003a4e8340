// The device object as the provider makes it, its identity and cached blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kivrel/kivrel.h"
#include "plugin/kivrel_provider.h"
#include "tests/support/host_double.h"

namespace {

using test_support::HostDouble;

// Takes a copy of the raw block, padding and all, so tests can compare it byte by byte and in
// length.
std::vector<unsigned char> block_bytes(const Kivrel& device) {
  const auto* begin = kivrel::link::bytes_of(device.data_);
  return {begin, begin + sizeof(Kivrel_Data_t)};
}

TEST(DeviceObject, StartsEmpty) {
  const Kivrel device;
  // The literal 558 also pins the size of the block. A changed field would alter the layout that
  // cached blocks rely on and fail here.
  EXPECT_EQ(block_bytes(device), std::vector<unsigned char>(558, 0));
  EXPECT_EQ(device.b_mode_, 1);
  EXPECT_TRUE(device.ai_map_.empty() && device.alarm_id_map_.empty() &&
              device.alarm_text_map_.empty() && device.signal_name_map_.empty());
  EXPECT_TRUE(device.up_threshold_map_.empty() && device.up2_threshold_map_.empty() &&
              device.low_threshold_map_.empty() && device.low2_threshold_map_.empty());
  EXPECT_TRUE(device.json_data_.isNull());
  EXPECT_TRUE(device.update_time_.is_not_a_date_time());
  EXPECT_FALSE(device.data_ready_);
  EXPECT_EQ(device.DeviceType(), "kivrel");
  EXPECT_EQ(device.baud_rate_, 9600u);
  EXPECT_TRUE(device.link_option_);
  EXPECT_EQ(device.ctrl_result_, -1);
  EXPECT_EQ(device.ctrl_value_, -1);
}

TEST(DeviceObject, HasNoChildDevices) {
  Kivrel device;
  EXPECT_EQ(device.GetChildVDevice(0), nullptr);
  EXPECT_EQ(device.GetChildVDevice(7), nullptr);
  EXPECT_TRUE(device.GetAllChildVDevices().empty());
}

TEST(DeviceObject, ReportsItsDataId) {
  Kivrel device;
  device.device_id_ = 4711;
  EXPECT_EQ(device.DataId(), 4711u);
}

class CachedBlock : public ::testing::TestWithParam<int> {};

// Both overloads must refuse the block before copying any of it. The device starts out all zero,
// so a single 0x5a byte in its data would show a partial copy.
TEST_P(CachedBlock, OfTheWrongLengthIsRefusedAndChangesNothing) {
  HostDouble host;
  Kivrel device;
  host.Attach(device);
  const std::vector<unsigned char> block(static_cast<std::size_t>(GetParam()), 0x5a);

  EXPECT_FALSE(device.LoadFromCache(block.data(), GetParam()));
  EXPECT_FALSE(device.LoadFromCache(std::string(block.begin(), block.end())));

  EXPECT_EQ(block_bytes(device), std::vector<unsigned char>(558, 0));
  EXPECT_FALSE(device.data_ready_);
  EXPECT_TRUE(device.last_update_.is_not_a_date_time());
  // A refused block must not be sent or stored either.
  EXPECT_TRUE(host.calls.empty());
}

// No bytes at all, and one byte to either side of the right length of 558.
INSTANTIATE_TEST_SUITE_P(Lengths, CachedBlock, ::testing::Values(0, 557, 559),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

TEST(DeviceObject, CachedBlockOfTheRightLengthIsTakenAndCompleted) {
  HostDouble host;
  Kivrel device;
  device.b_mode_ = 2;
  host.Attach(device);
  std::vector<unsigned char> block(558);
  // Neighbouring bytes differ, so a shifted copy would be noticed.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 3 + 1);

  ASSERT_TRUE(device.LoadFromCache(std::string(block.begin(), block.end())));

  const auto stored = block_bytes(device);
  // The first four bytes hold the device id and the last seven the time stamp. Both are replaced
  // on loading, and the 547 bytes between must arrive unchanged.
  EXPECT_TRUE(std::equal(block.begin() + 4, block.end() - 7, stored.begin() + 4));
  const std::vector<unsigned char> stamp(stored.end() - 7, stored.end());
  // The stamp is set on loading, not taken from the block, where the pattern would begin with
  // 0x76: 551 * 3 + 1 = 1654, cut to a byte.
  EXPECT_EQ(stamp, (std::vector<unsigned char>{0xe8, 0x07, 3, 5, 8, 7, 9}));
  EXPECT_TRUE(device.data_ready_);
  // A loaded block goes the way of a freshly polled one: handed over once and stored once.
  EXPECT_EQ(host.Calls("SendSP").size(), 1u);
  EXPECT_EQ(host.Calls("SaveDeviceHistory").size(), 1u);
}

TEST(DeviceObject, CachedBlockOfAnotherUnitIsHandedOverAndStoredUnderThisDevicesId) {
  HostDouble host;
  Kivrel device;
  device.b_mode_ = 2;
  device.device_id_ = 0x0a0b0c0d;
  host.Attach(device);
  std::vector<unsigned char> block(558, 0x11);
  const std::uint32_t other_unit = 0x01020304;
  // Overwrites the id at the start of the block with that of a different unit.
  std::memcpy(block.data(), &other_unit, sizeof other_unit);

  ASSERT_TRUE(device.LoadFromCache(block.data(), static_cast<int>(block.size())));

  // EXPECT_EQ takes its arguments by reference, which cannot bind to a packed member, so the id is
  // copied first.
  const std::uint32_t stored_id = device.data_.device_id;  // a packed member
  EXPECT_EQ(stored_id, 0x0a0b0c0du);
  // The device's id as it lies in memory, lowest byte first. Eight hex digits cover the four bytes
  // at the start of the block, so both calls must already carry the replaced id.
  const std::string id_hex = "0d0c0b0a";
  EXPECT_EQ(host.Calls("SendSP").at(0)["args"][1].asString().substr(0, 8), id_hex);
  EXPECT_EQ(host.Calls("SaveDeviceHistory").at(0)["args"][0].asString().substr(0, 8), id_hex);
}

// Nothing is shared between callers: each list owns a provider of its own.
TEST(Providers, EachCallGivesANewListWithOneProvider) {
  const auto first = get_providers();
  const auto second = get_providers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_NE(dynamic_cast<KivrelProvider*>(first[0].get()), nullptr);
}

TEST(Providers, CreateMakesIndependentDevices) {
  const auto providers = get_providers();
  const auto& provider = dynamic_cast<const VelkSPDeviceProvider&>(*providers[0]);
  // The caller owns the raw pointer that create returns.
  std::unique_ptr<VelkSPDevice> a(provider.create());
  std::unique_ptr<VelkSPDevice> b(provider.create());
  ASSERT_NE(a.get(), b.get());
  auto& first = dynamic_cast<Kivrel&>(*a);
  auto& second = dynamic_cast<Kivrel&>(*b);
  // Changes both the plain data block and a map in one device; neither change may show up in the
  // other.
  first.data_.polled[0] = 1;
  first.alarm_id_map_["x"] = "1";
  EXPECT_EQ(second.data_.polled[0], 0);
  EXPECT_TRUE(second.alarm_id_map_.empty());
}

TEST(Providers, DeviceOutlivesItsProvider) {
  std::unique_ptr<VelkSPDevice> device;
  {
    // The list and its provider are destroyed at the end of this block, before the device is used.
    auto providers = get_providers();
    device.reset(dynamic_cast<VelkSPDeviceProvider&>(*providers[0]).create());
  }
  HostDouble host;
  host.Attach(*device);
  EXPECT_EQ(device->DeviceType(), "kivrel");
  // Starting a poll shows that the device still works, not merely that it still exists: it must
  // send its first request.
  EXPECT_EQ(device->RefreshStatus(), 1);
  EXPECT_EQ(host.unit.requests.size(), 1u);
}

}  // namespace
