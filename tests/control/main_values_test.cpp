// The main values table read from a snapshot: every row found under its
// catalogue key, numbers to one decimal with their units, the operating mode
// from the mode flags, and a snapshot that lacks a member shows "-".

#include "controller/control/main_values.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <iterator>
#include <string>

#include "controller/input_text.h"

namespace controller {
namespace {

// Loads a golden snapshot, turns it into the main values table and compares that table, in order,
// with the strings in kPlausible. The same table is then rendered as text and as JSON, and the
// snapshot's time is parsed from good and bad texts. Tests share only constants:
// plausible_snapshot() reads the file anew on each call, so a test may alter its copy. The length
// of kPlausible is also the row count expected when the input has nothing to show.
struct Row {
  const char* label;
  const char* value;
  const char* unit;
};

// The golden snapshot of the plausible block, as the summary shows it.
const Row kPlausible[] = {
    {"On/off", "关机", ""},
    {"Operating mode", "加湿, 除湿", ""},
    {"Return-air temperature", "102.4", "°C"},
    {"Return-air humidity", "25.0", "%RH"},
    {"Supply-air temperature", "1.2", "°C"},
    {"Supply-air humidity", "0.3", "%RH"},
    {"Supply-air temperature set point", "0.3", "°C"},
    {"Humidity set point", "0.3", "%RH"},
    {"Return-air temperature set point", "1908.9", "°C"},
    {"Compressor 1", "无效值", ""},
    {"Compressor 1 control", "开启", ""},
    {"Compressor 2", "无效值", ""},
    {"Compressor 2 control", "关闭", ""},
};

Json::Value plausible_snapshot() {
  return read_json_file(KIVREL_TEST_DATA_DIR "/snapshot/data/plausible.golden.json", "snapshot");
}

TEST(MainValues, ShowsEachRowOfTheSnapshotWithItsUnit) {
  const auto values = main_values(plausible_snapshot());
  // This must stop the test: the loop indexes kPlausible by the table's length, and a longer table
  // would read past its end.
  ASSERT_EQ(values.size(), std::size(kPlausible));
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(kPlausible[i].label);
    EXPECT_EQ(values[i].label, kPlausible[i].label);
    EXPECT_EQ(values[i].value, kPlausible[i].value);
    EXPECT_EQ(values[i].unit, kPlausible[i].unit);
  }
}

TEST(MainValues, ShowsADashForWhatTheSnapshotLacks) {
  Json::Value empty(Json::objectValue);
  for (const auto& value : main_values(empty)) {
    EXPECT_EQ(value.value, "-") << value.label;
    EXPECT_EQ(value.unit, "") << value.label;
    EXPECT_TRUE(value.raw.isNull()) << value.label;
  }
  // A string has no members to look up, yet the table must still come back with its 13 rows.
  EXPECT_EQ(main_values(Json::Value("not an object")).size(), std::size(kPlausible));
}

TEST(MainValues, TableAlignsTheValuesAndJsonKeepsTheSnapshotsNumbers) {
  const auto values = main_values(plausible_snapshot());
  const std::string table = values_table(values);
  EXPECT_NE(table.find("  On/off                            "), std::string::npos) << table;
  // Values start 34 characters after the label does: 22 for this label and 12 blanks. The longest
  // labels take 32, which leaves them two blanks.
  EXPECT_NE(table.find("  Return-air temperature            102.4 °C\n"), std::string::npos)
      << table;
  const Json::Value json = values_json(values);
  EXPECT_EQ(json[2]["label"], "Return-air temperature");
  EXPECT_EQ(json[2]["text"], "102.4");
  // "text" is the formatted string, while "value" must stay a JSON number.
  EXPECT_DOUBLE_EQ(json[2]["value"].asDouble(), 102.4);
  EXPECT_EQ(json[2]["unit"], "°C");
  EXPECT_EQ(snapshot_time(plausible_snapshot()),
            boost::posix_time::time_from_string("2024-03-05 08:07:09"));
  Json::Value unreadable = plausible_snapshot();
  // In turn: nothing at all, a date without a time, a day that February lacks, and a good time
  // with text after it. Each must give a special time and not throw.
  for (const char* text : {"", "2024-3-5", "2024-2-30 8:7:9", "2024-3-5 8:7:9 later"}) {
    unreadable["更新时间"] = text;
    EXPECT_TRUE(snapshot_time(unreadable).is_special()) << text;
  }
}

}  // namespace
}  // namespace controller
