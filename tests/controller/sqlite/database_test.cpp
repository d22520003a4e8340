// The database layer every SQLite file of the controller goes through:
// statements kept and rewound, transactions undone when their body throws,
// and failures told apart by what they mean for the file.

#include "controller/sqlite/database.h"
#include "tests/simulator/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace sqlite_test {
namespace {

using controller::sqlite::Database;
using controller::sqlite::Error;
using controller::sqlite::Statement;

// The members are initialised in the order they stand: folder needs directory, and path needs
// folder. Each test gets a fixture of its own, so no file is carried over from one test to the
// next.
class DatabaseTest : public testing::Test {
 protected:
  sim_test::TemporaryDirectory directory;
  const std::string folder = directory.path();
  std::string path = folder + "/file.db";
};

TEST_F(DatabaseTest, OpensForWritingInWalModeAndForReadingOnlyWhatExists) {
  // Opening for reading must fail rather than create the file, which does not exist until the
  // block below writes it.
  EXPECT_THROW(Database(path, Database::Access::kRead), Error);
  {
    Database db(path, Database::Access::kWrite);
    Statement mode(db.handle(), "PRAGMA journal_mode");
    ASSERT_TRUE(mode.Next());
    EXPECT_EQ(mode.Text(0), "wal");
    db.Execute("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)");
  }
  Database db(path, Database::Access::kRead);
  EXPECT_EQ(db.Number("SELECT n FROM t"), 1);
  // The table and the file are fine here; the insert fails only because of the access the
  // connection was opened with.
  EXPECT_THROW(db.Execute("INSERT INTO t VALUES (2)"), Error);
}

TEST_F(DatabaseTest, KeepsAStatementAndRewindsItForEachUse) {
  Database db(path, Database::Access::kWrite);
  db.Execute("CREATE TABLE t (n INTEGER)");
  // The three turns use the same SQL text and so one statement, which has to be rewound and bound
  // anew each time; the count of 3 at the end confirms it.
  for (long long n : {1, 2, 3}) db.Cached("INSERT INTO t VALUES (?)").Bind(1, n).Run();
  Statement& first = db.Cached("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(first.Next());
  EXPECT_EQ(first.Integer(0), 1);
  ASSERT_TRUE(first.Next());
  // The same text gives back the same object, already rewound. Two loops over one cached query
  // would therefore disturb each other.
  Statement& again = db.Cached("SELECT n FROM t ORDER BY n");
  EXPECT_EQ(&again, &first);
  ASSERT_TRUE(again.Next());
  EXPECT_EQ(again.Integer(0), 1);  // from the first row again, not the third
  EXPECT_EQ(db.Number("SELECT count(*) FROM t"), 3);
}

TEST_F(DatabaseTest, UndoesATransactionWhoseBodyThrows) {
  Database db(path, Database::Access::kWrite);
  db.Execute("CREATE TABLE t (n INTEGER)");
  db.Transaction([&] { db.Execute("INSERT INTO t VALUES (1)"); });
  // The exception must come out with its own type, not turned into an Error, after the insert of 2
  // has been undone.
  EXPECT_THROW(db.Transaction([&] {
    db.Execute("INSERT INTO t VALUES (2)");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(db.Number("SELECT count(*) FROM t"), 1);
  // The connection is usable for the next one.
  db.Transaction([&] { db.Execute("INSERT INTO t VALUES (3)"); });
  // 1 + 3 = 4; a surviving 2 would make it 6.
  EXPECT_EQ(db.Number("SELECT sum(n) FROM t"), 4);
}

TEST_F(DatabaseTest, TellsAFullFileFromADamagedOneFromAnyOtherFailure) {
  {
    Database db(path, Database::Access::kWrite);
    db.Execute("CREATE TABLE t (b BLOB)");
    // The limit is set from the file's present size, leaving two more pages. A hundred rows of
    // 4000 bytes need far more, so an insert is bound to fail.
    db.Execute("PRAGMA max_page_count = " + std::to_string(db.Number("PRAGMA page_count") + 2));
    try {
      for (int n = 0; n < 100; ++n) db.Execute("INSERT INTO t VALUES (zeroblob(4000))");
      ADD_FAILURE() << "the file never filled";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), Error::Kind::kFull) << error.what();
    }
    try {
      // Run on the connection that has just been full: a missing table is the statement's fault
      // and must not be reported as full or damaged.
      db.Execute("SELECT nothing FROM nowhere");
      ADD_FAILURE() << "a statement of no table ran";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), Error::Kind::kOther) << error.what();
    }
  }
  const std::string garbage = folder + "/garbage.db";
  // The temporary stream is closed at the end of this statement, so all 8192 bytes are in the file
  // before it is opened as a database.
  std::ofstream(garbage) << std::string(8192, 'x');
  try {
    Database db(garbage, Database::Access::kWrite);
    // Stands in the same try as the opening, because either step may be the one that notices the
    // garbage.
    db.Number("SELECT count(*) FROM sqlite_master");
    ADD_FAILURE() << "a file of garbage was read as a database";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), Error::Kind::kDamaged) << error.what();
  }
}

}  // namespace
}  // namespace sqlite_test
