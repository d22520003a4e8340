// The alarm point list against the unit's table of alarm points, and against
// the snapshot rows that show the same points.

#include "kivrel/alarms/alarm_points.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kivrel/snapshot/snapshot.h"
#include "tests/snapshot/block.h"

namespace kivrel::alarms {
namespace {

using link::bit;
using link::reg;

// An expected point, written out separately from kPoints so that a slip in either list shows as a
// difference.
struct Listed {
  const char* name;
  link::Point source;
};

// The unit's alarm point table, in its order.
const Listed kTable[] = {
    {"室内机组状态电源故障/A路电源故障", bit(8017)},
    {"室内机组状态相序错误", bit(8018)},
    {"室内机组状态缺相错误", bit(8019)},
    {"室内机组状态电加热保护", bit(8020)},
    {"室内机组状态加湿器报警", bit(8021)},
    {"室内机组状态烟雾报警", bit(8022)},
    {"室内机组状态水浸报警", bit(8023)},
    {"室内机组状态湿膜低水位报警", bit(8024)},
    {"室内机组状态湿膜水位开关故障", bit(8025)},
    {"室内机组状态EEPROM故障", bit(8026)},
    {"室内机组状态本地联网通讯故障", bit(8029)},
    {"室内机组状态扩展板通讯故障", bit(8030)},
    {"室内机组状态远程内温探头故障", bit(8031)},
    {"室内机组状态滤网堵塞报警", bit(8032)},
    {"室内机组状态风机1故障", bit(8033)},
    {"室内机组状态风机2故障", bit(8034)},
    {"室内机组状态风机3故障", bit(8035)},
    {"室内机组状态风机4故障", bit(8036)},
    {"室内机组状态风机5故障", bit(8037)},
    {"室内机组状态风机6故障", bit(8038)},
    {"室内机组状态风机7故障", bit(8039)},
    {"室内机组状态风机8故障", bit(8040)},
    {"室内机组状态风机过载故障", bit(8041)},
    {"室内机组状态气流丢失故障", bit(8042)},
    {"室内机组状态高温报警", bit(8043)},
    {"室内机组状态低温报警", bit(8044)},
    {"室内机组状态高湿报警", bit(8045)},
    {"室内机组状态低湿报警", bit(8046)},
    {"室内机组状态送风高温报警", bit(8047)},
    {"室内机组状态送风低温报警", bit(8048)},
    {"室内机组状态回风温度探头1故障", bit(8049)},
    {"室内机组状态回风温度探头2故障", bit(8050)},
    {"室内机组状态回风温度探头3故障", bit(8051)},
    {"室内机组状态回风湿度探头故障", bit(8052)},
    {"室内机组状态送风温度1探头故障", bit(8053)},
    {"室内机组状态送风温度2探头故障", bit(8054)},
    {"室内机组状态送风温度3探头故障", bit(8055)},
    {"室内机组状态送风湿度探头故障", bit(8056)},
    {"室内机组状态系统排水故障", bit(8057)},
    {"室内机组状态风压差传感器故障", bit(8058)},
    {"室内机组状态加湿器运行时间超限", bit(8059)},
    {"室内机组状态冷凝水高水位保护", bit(8060)},
    {"室内机组状态滤网维护", bit(8062)},
    {"室内机组状态智能电表通讯故障", bit(8063)},
    {"室内机组状态风机9故障", bit(8065)},
    {"室内机组状态风机10故障", bit(8066)},
    {"室内机组状态风机11故障", bit(8067)},
    {"风机12故障", bit(8068)},
    {"风机13故障", bit(8069)},
    {"风机14故障", bit(8070)},
    {"室内机组状态风机15故障", bit(8071)},
    {"风机16故障", bit(8072)},
    {"室内机组状态B路电源故障", bit(8073)},
    {"室内机组状态内机与电源板通讯故障", bit(8074)},
    {"室内机组状态内机与ATS通讯故障", bit(8075)},
    {"室内机组状态送风机1通信故障", bit(8080)},
    {"室内机组状态送风机2通信故障", bit(8081)},
    {"室内机组状态烟雾报警（寄存器）", reg(8002)},
    {"系统1状态系统高压保护", bit(8101)},
    {"系统1状态系统低压保护", bit(8102)},
    {"系统1状态高压开关故障", bit(8103)},
    {"低压开关故障", bit(8104)},
    {"系统1状态内管温探头故障", bit(8105)},
    {"系统1状态排气温度探头故障", bit(8106)},
    {"系统1状态系统变频驱动故障", bit(8107)},
    {"系统1状态系统变频驱动通讯故障", bit(8108)},
    {"系统1状态系统压力传感器故障", bit(8109)},
    {"系统1状态系统吸气温感故障", bit(8110)},
    {"系统1状态排气过热度低告警", bit(8112)},
    {"系统1状态排气高温保护(锁定)", bit(8113)},
    {"系统1状态盘管冻结报警", bit(8118)},
    {"系统1状态冷媒泄漏/不足报警", bit(8120)},
    {"系统1状态压缩机故障停机标识", bit(8129)},
    {"系统1状态压机变频器故障1", reg(8115)},
    {"系统1状态压机变频器故障2", reg(8116)},
    {"系统2状态系统高压保护", bit(8133)},
    {"系统2状态系统低压保护", bit(8134)},
    {"系统2状态高压开关故障", bit(8135)},
    {"系统2状态低压开关故障", bit(8136)},
    {"系统2状态内管温探头故障", bit(8137)},
    {"系统2状态排气温度探头故障", bit(8138)},
    {"系统2状态系统变频驱动故障", bit(8139)},
    {"系统2状态系统变频驱动通讯故障", bit(8140)},
    {"系统2状态系统压力传感器故障", bit(8141)},
    {"系统2状态系统吸气温感故障", bit(8142)},
    {"系统2状态排气过热度低告警", bit(8144)},
    {"系统2状态排气高温保护（锁定）", bit(8145)},
    {"系统2状态盘管冻结报警", bit(8150)},
    {"系统2状态冷媒泄漏/不足报警", bit(8152)},
    {"系统2状态压缩机故障停机标识", bit(8161)},
    {"系统2状态压机变频器故障1", reg(8147)},
    {"系统2状态压机变频器故障2", reg(8148)},
    {"室外机1状态外风机驱动1通讯故障", bit(8504)},
    {"室外机1状态室外温度传感器故障", bit(8505)},
    {"室外机1状态压力传感器故障", bit(8506)},
    {"室外机1状态系统高压保护(锁定)", bit(8507)},
    {"室外机1状态系统低压保护(锁定)", bit(8508)},
    {"室外机1状态机架：液管温感故障/非机架（水冷）出水温度过高告警", bit(8509)},
    {"室外机1状态机架:外管温温感1故障/非机架（水冷）出水温度过低告警", bit(8510)},
    {"室外机1状态机架:外管网温感2故障/非机架（水冷）：冷却水低流量保护", bit(8511)},
    {"室外机1状态外风机1故障", bit(8512)},
    {"室外机1状态外风机2故障", bit(8513)},
    {"室外机1状态机架：压缩机过流保护/非机架：进水温度传感器故障", bit(8514)},
    {"室外机1状态出水温度传感器故障", bit(8515)},
    {"室外机1状态非机架（水冷）：进水温度过高告警", bit(8517)},
    {"室外机1状态非机架（水冷）：进水温度过低告警", bit(8518)},
    {"室外机1状态非机架（水冷）：冷却水防冻保护", bit(8520)},
    {"室外机1状态外机与扩展板通讯故障", bit(8524)},
    {"室外机1状态喷淋水泵进口压力传感器故障", bit(8525)},
    {"室外机1状态喷淋水泵出口压力传感器故障", bit(8526)},
    {"室外机1状态喷淋水泵故障", bit(8527)},
    {"室外机1状态喷淋水泵进水压力过低告警", bit(8528)},
    {"室外机1状态外风机驱动2通讯故障", bit(8529)},
    {"室外机1状态与室内机通讯故障", bit(8532)},
    {"室外机2状态外风机驱动1通讯故障", bit(8536)},
    {"室外机2状态室外温度传感器故障", bit(8537)},
    {"室外机2状态压力传感器故障", bit(8538)},
    {"室外机2状态系统高压保护(锁定)", bit(8539)},
    {"室外机2状态系统低压保护(锁定)", bit(8540)},
    {"室外机2状态机架：液管温感故障/非机架（水冷）出水温度过高告警", bit(8541)},
    {"室外机2状态机架:外管温温感1故障/非机架（水冷）出水温度过低告警", bit(8542)},
    {"室外机2状态机架:外管网温感2故障/非机架（水冷）：冷却水低流量保护", bit(8543)},
    {"室外机2状态外风机1故障", bit(8544)},
    {"室外机2状态外风机2故障", bit(8545)},
    {"室外机2状态机架：压缩机过流保护/非机架：进水温度传感器故障", bit(8546)},
    {"室外机2状态出水温度传感器故障", bit(8547)},
    {"室外机2状态非机架（水冷）：进水温度过高告警", bit(8549)},
    {"室外机2状态非机架（水冷）：进水温度过低告警", bit(8550)},
    {"室外机2状态非机架（水冷）：冷却水防冻保护", bit(8552)},
    {"室外机2状态外机与扩展板通讯故障", bit(8556)},
    {"室外机2状态喷淋水泵进口压力传感器故障", bit(8557)},
    {"室外机2状态喷淋水泵出口压力传感器故障", bit(8558)},
    {"室外机2状态喷淋水泵故障", bit(8559)},
    {"室外机2状态喷淋水泵进水压力过低告警", bit(8560)},
    {"室外机2状态外风机驱动2通讯故障", bit(8561)},
    {"室外机2状态与室内机通讯故障", bit(8564)},
    {"泵柜1状态泵柜环温传感器故障", bit(8202)},
    {"泵柜1状态氟泵入口压力传感器故障", bit(8203)},
    {"泵柜1状态氟泵出口压力传感器故障", bit(8204)},
    {"泵柜1状态泵柜相序保护", bit(8205)},
    {"泵柜1状态泵柜驱动器故障", bit(8206)},
    {"泵柜1状态泵柜驱动器通讯故障", bit(8207)},
    {"泵柜1状态氟泵高扬程锁定告警", bit(8211)},
    {"泵柜1状态氟泵低扬程锁定告警", bit(8212)},
    {"泵柜1状态氟泵过温锁定告警", bit(8213)},
    {"泵柜1状态氟泵入口温度传感器故障", bit(8214)},
    {"泵柜1状态与室内机通讯故障", bit(8232)},
    {"泵柜2状态泵柜环温传感器故障", bit(8234)},
    {"泵柜2状态氟泵入口压力传感器故障", bit(8235)},
    {"泵柜2状态氟泵出口压力传感器故障", bit(8236)},
    {"泵柜2状态泵柜相序保护", bit(8237)},
    {"泵柜2状态泵柜驱动器故障", bit(8238)},
    {"泵柜2状态泵柜驱动器通讯故障", bit(8239)},
    {"泵柜2状态氟泵高扬程锁定告警", bit(8243)},
    {"泵柜2状态氟泵低扬程锁定告警", bit(8244)},
    {"泵柜2状态氟泵过温锁定告警", bit(8245)},
    {"泵柜2状态氟泵入口温度传感器故障", bit(8246)},
    {"泵柜2状态与室内机通讯故障", bit(8264)},
    {"远程温湿度传感器1故障", bit(6201)},
    {"远程温湿度传感器2故障", bit(6202)},
    {"远程温湿度传感器3故障", bit(6203)},
    {"远程温湿度传感器4故障", bit(6204)},
    {"远程温湿度传感器5故障", bit(6205)},
    {"远程温湿度传感器6故障", bit(6206)},
    {"远程温湿度传感器7故障", bit(6207)},
    {"远程温湿度传感器8故障", bit(6208)},
};

bool same_point(link::Point a, link::Point b) { return a.space == b.space && a.offset == b.offset; }

// Order matters as well as content: a point's position is its row number, which the reduced list
// and the running numbers of the alarm pass build on.
TEST(AlarmPoints, AreTheUnitsTableInItsOrder) {
  // Has to be an ASSERT: if kPoints were the longer list, the loop below would read past the end
  // of kTable.
  ASSERT_EQ(std::size(kTable), kPoints.size());
  for (std::size_t i = 0; i < kPoints.size(); ++i) {
    // Compares the text; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(kPoints[i].name, kTable[i].name) << "point " << i + 1;
    EXPECT_TRUE(same_point(kPoints[i].source, kTable[i].source)) << "point " << i + 1;
    // Looks the name up by index, which must agree with the name field checked above.
    EXPECT_EQ(name_text(i), kTable[i].name) << "point " << i + 1;
  }
}

// Names act as keys, both in the snapshot document and in the map of alarm ids, so two points
// sharing one would fall together there. The set drops duplicates, so its size is 166 only if no
// name occurs twice. The two smoke alarms differ just by the suffix （寄存器）.
TEST(AlarmPoints, HaveDistinctNames) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < kPoints.size(); ++i) names.insert(name_text(i));
  EXPECT_EQ(names.size(), 166u);
}

// Sets one point at a time in otherwise zeroed data and checks that the row with the point's name
// goes from 正常 to 告警 and that its flag becomes true. A point tied to the wrong source leaves its
// own row at 正常 and fails.
TEST(AlarmPoints, EachIsTheSnapshotAlarmRowOfItsName) {
  // The document of a unit with no alarm, built once because it is the same for every point. Being
  // const, it cannot gain members: looking up a missing name gives null, which fails the
  // comparison with 正常 instead of adding a row.
  const Json::Value quiet = [] {
    Json::Value document;
    snapshot::write_rows(Kivrel_Data_t{}, document);
    return document;
  }();
  std::set<std::string> names;
  for (const Listed& point : kTable) {
    names.insert(point.name);
    // Fresh zeroed data for each point, so that no alarm set for an earlier one remains.
    Kivrel_Data_t data{};
    test_blocks::store(data, point.source, 1);
    Json::Value document;
    snapshot::write_rows(data, document);
    EXPECT_EQ(quiet[point.name], Json::Value("正常")) << point.name;
    EXPECT_EQ(document[point.name], Json::Value("告警")) << point.name;
    EXPECT_EQ(document[snapshot::kAlertArrayKey][point.name], Json::Value(true)) << point.name;
  }
  const auto flags = quiet[snapshot::kAlertArrayKey].getMemberNames();
  // Equal sets rule out both a flag without a point in the table and a point without a flag. The
  // flags are taken from the quiet document, so they must be present even while no alarm is
  // active. Sets also make the order of the members irrelevant.
  EXPECT_EQ(std::set<std::string>(flags.begin(), flags.end()), names);
}

TEST(AlarmPoints, StateIsAnyNonZeroByteOrWord) {
  struct Case {
    link::Point point;
    std::uint16_t stored;
    bool active;
  };
  const Case cases[] = {{bit(8017), 0, false},
                        {bit(8017), 1, true},
                        // clang-format off
                        {bit(8017), 2, true},        {bit(8017), 0xFF, true},
                        {reg(8002), 0, false},       {reg(8002), 1, true},
                        {reg(8002), 5, true},        {reg(8002), 0x8000, true},
                        // clang-format on
                        {reg(8115), 0x0100, true},
                        {reg(8148), 0xFFFF, true}};
  for (const Case& c : cases) {
    Kivrel_Data_t data{};
    test_blocks::store(data, c.point, c.stored);
    EXPECT_EQ(is_active(data, AlarmPoint{"", c.point}), c.active)
        << "offset " << c.point.offset << " value " << c.stored;
  }
}

// Walks the full table and the reduced list side by side. The entries of kReducedList are indexes
// into kPoints, so each is resolved to a name before comparing.
TEST(ReducedList, LeavesOutOnlyTheRegisterSmokeAlarm) {
  // Must hold before the loop, which reads kReducedList up to index 164.
  ASSERT_EQ(kReducedList.size(), 165u);
  std::size_t k = 0;
  for (std::size_t row = 1; row <= 166; ++row) {
    // Row 58 moves row on but not k, so from here k lags by one more: row 57 is compared at k =
    // 56, row 59 at k = 57.
    if (row == 58) continue;
    EXPECT_STREQ(kPoints[kReducedList[k]].name, kTable[row - 1].name) << "row " << row;
    ++k;
  }
  // Ties the literal 58 above to the point meant: rows count from 1, so row 58 is kTable[57].
  EXPECT_STREQ(kTable[57].name, "室内机组状态烟雾报警（寄存器）");
  // The entry right after the gap and the last one: index 57 holds row 59, index 164 holds row
  // 166.
  EXPECT_STREQ(kPoints[kReducedList[57]].name, "系统1状态系统高压保护");
  EXPECT_STREQ(kPoints[kReducedList[164]].name, "远程温湿度传感器8故障");
}

}  // namespace
}  // namespace kivrel::alarms
