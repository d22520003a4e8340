// SQLite's memory handed out again from what it gave back: every size keeps
// what was written in it, through growing and shrinking, while the blocks
// go round.

#include "controller/sqlite/memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "controller/sqlite/database.h"
#include "tests/simulator/process.h"

namespace sqlite_test {
namespace {

using controller::sqlite::Database;

// Bytes that differ from one position and one length to the next.
std::string pattern(std::size_t length, int seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((i * 31 + seed * 7) % 251 + 1);
  return bytes;
}

class RecycledMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test runs in a process of its own: nothing SQLite took is still
    // held, and shutting it down lets it be given its memory here.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    controller::sqlite::recycle_memory();
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  }
};

TEST_F(RecycledMemoryTest, HandsOutWholeBlocksThatKeepTheirBytesWhenResized) {
  void* probe = sqlite3_malloc(100);
  EXPECT_EQ(sqlite3_msize(probe), 112u);  // the rest of its size's block, not the heap's 104
  sqlite3_free(probe);
  // Grown through every size kept and past the largest, then shrunk back.
  std::vector<std::size_t> lengths;
  for (std::size_t length = 1; length <= 9000; length = length * 3 / 2 + 1)
    lengths.push_back(length);
  const std::vector<std::size_t> growing = lengths;
  lengths.insert(lengths.end(), growing.rbegin(), growing.rend());
  auto* block = static_cast<char*>(sqlite3_malloc(1));
  std::string written = pattern(1, 0);
  std::copy(written.begin(), written.end(), block);
  for (std::size_t length : lengths) {
    block = static_cast<char*>(sqlite3_realloc64(block, length));
    ASSERT_NE(block, nullptr);
    ASSERT_GE(sqlite3_msize(block), length);
    const std::size_t common = std::min(written.size(), length);
    ASSERT_EQ(std::string(block, common), written.substr(0, common)) << length << " bytes";
    written = pattern(length, static_cast<int>(length));
    std::copy(written.begin(), written.end(), block);
  }
  sqlite3_free(block);
}

TEST_F(RecycledMemoryTest, StoresAndReadsBackValuesOfEverySizeRoundAfterRound) {
  sim_test::TemporaryDirectory directory;
  Database db(directory.path() + "/file.db", Database::Access::kWrite);
  db.Execute("CREATE TABLE t (id INTEGER PRIMARY KEY, bytes BLOB, text TEXT)");
  const std::vector<std::size_t> lengths = {1, 17, 100, 1000, 3000, 5000, 70000};
  for (int round = 0; round < 3; ++round) {
    db.Transaction([&] {
      for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::string bytes = pattern(lengths[i], round);
        db.Cached("INSERT OR REPLACE INTO t VALUES (?, ?, '')")
            .Bind(1, static_cast<long long>(i))
            .BindBlob(2, bytes)
            .Run();
        // A text that grows a little at a time, as SQLite resizes it.
        for (int piece = 0; piece < 20; ++piece)
          db.Cached("UPDATE t SET text = text || ? WHERE id = ?")
              .Bind(1, std::string_view(bytes).substr(0, lengths[i] / 20 + 1))
              .Bind(2, static_cast<long long>(i))
              .Run();
      }
    });
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const std::string bytes = pattern(lengths[i], round);
      std::string text;
      for (int piece = 0; piece < 20; ++piece) text += bytes.substr(0, lengths[i] / 20 + 1);
      auto& read = db.Cached("SELECT bytes, text FROM t WHERE id = ?");
      read.Bind(1, static_cast<long long>(i));
      ASSERT_TRUE(read.Next());
      EXPECT_EQ(read.Blob(0), bytes) << "round " << round << ", " << lengths[i] << " bytes";
      EXPECT_EQ(read.Blob(1), text) << "round " << round << ", " << lengths[i] << " bytes";
    }
  }
}

}  // namespace
}  // namespace sqlite_test
