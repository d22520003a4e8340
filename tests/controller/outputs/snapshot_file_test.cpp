// The --snapshot files: written when the snapshot text changed, left alone
// when it did not.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "controller/outputs/snapshot_file.h"

namespace outputs_test {
namespace {

// Checks that a snapshot text goes to disk in WriteQueued and not when its event arrives, and only
// if it differs from the device's last one. Each test registers device 3 with a path in a fresh
// temporary folder, hands events to OnCycleCompleted, then calls WriteQueued and looks at the
// file. Removing the file between steps makes a second write visible, since only a write brings it
// back. The tests run with the constructor's flag both true and false.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

controller::CycleCompleted cycle(unsigned device_id, std::string_view snapshot) {
  controller::CycleCompleted event;
  event.device_id = device_id;
  event.snapshot = snapshot;
  return event;
}

class SnapshotFile : public testing::TestWithParam<bool> {
 protected:
  SnapshotFile() {
    // mkdtemp fills in the X's in place, so the name has to be a writable array and not a string
    // literal.
    char name[] = "/tmp/kivrel-snapshot-file-XXXXXX";
    folder = mkdtemp(name);
    path = folder + "/unit.json";
  }
  ~SnapshotFile() override { std::filesystem::remove_all(folder); }

  std::string folder;
  std::string path;
};

TEST_P(SnapshotFile, IsWrittenOnlyWhenItsTextChanged) {
  controller::SnapshotFiles files(GetParam());
  files.Add(3, path);
  // The answer depends on the device, not the text: 3 was added and 4 was not, and both events are
  // empty.
  EXPECT_TRUE(files.WantsSnapshot(cycle(3, "")));
  EXPECT_FALSE(files.WantsSnapshot(cycle(4, "")));

  files.OnCycleCompleted(cycle(3, "{\"a\":1}\n"));
  EXPECT_FALSE(std::filesystem::exists(path)) << "written before the disk thread's turn";
  files.WriteQueued();
  EXPECT_EQ(read(path), "{\"a\":1}\n");
  // With the file gone, the same text still writes nothing, so the comparison is with the text
  // remembered, not with what is on disk.
  std::filesystem::remove(path);
  files.OnCycleCompleted(cycle(3, "{\"a\":1}\n"));
  files.WriteQueued();
  EXPECT_FALSE(std::filesystem::exists(path));
  files.OnCycleCompleted(cycle(3, "{\"a\":2}\n"));
  files.WriteQueued();
  EXPECT_EQ(read(path), "{\"a\":2}\n");
  files.OnCycleCompleted(cycle(3, ""));  // no snapshot given this time
  files.OnCycleCompleted(cycle(4, "{\"b\":1}\n"));
  files.WriteQueued();
  EXPECT_EQ(read(path), "{\"a\":2}\n");
  // Only unit.json may be left: no file for device 4 and no leftover of a write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
}

// The texts of a round that came before the disk thread's turn: the file is
// written once, with the last.
TEST_P(SnapshotFile, IsWrittenOnceWithTheLastTextQueued) {
  controller::SnapshotFiles files(GetParam());
  files.Add(3, path);
  files.OnCycleCompleted(cycle(3, "{\"a\":1}\n"));
  files.OnCycleCompleted(cycle(3, "{\"a\":2}\n"));
  files.WriteQueued();
  EXPECT_EQ(read(path), "{\"a\":2}\n");
  std::filesystem::remove(path);
  files.WriteQueued();
  EXPECT_FALSE(std::filesystem::exists(path)) << "written again with nothing queued";
}

controller::UnitListChanged listed(unsigned device_id, bool added, std::string_view snapshot) {
  controller::UnitListChanged event;
  event.device_id = device_id;
  event.added = added;
  event.snapshot = snapshot;
  return event;
}

// A reload: a unit removed has the text queued before it left written, and
// none after; a unit added gets the file its entry names.
TEST_P(SnapshotFile, FollowsTheUnitsAddedAndRemoved) {
  controller::SnapshotFiles files(GetParam());
  files.Add(3, path);
  files.OnCycleCompleted(cycle(3, "{\"a\":1}\n"));
  files.OnUnitListChanged(listed(3, false, ""));
  EXPECT_FALSE(files.WantsSnapshot(cycle(3, "")));
  files.OnCycleCompleted(cycle(3, "{\"a\":2}\n"));
  files.WriteQueued();
  EXPECT_EQ(read(path), "{\"a\":1}\n") << "the last text of a unit removed";

  const std::string added = folder + "/added.json";
  files.OnUnitListChanged(listed(4, true, added));
  EXPECT_TRUE(files.WantsSnapshot(cycle(4, "")));
  files.OnCycleCompleted(cycle(4, "{\"b\":1}\n"));
  files.WriteQueued();
  EXPECT_EQ(read(added), "{\"b\":1}\n");
}

INSTANTIATE_TEST_SUITE_P(Sync, SnapshotFile, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "synced" : "not_synced";
                         });

}  // namespace
}  // namespace outputs_test
