// The alarm point pass: which points are reported in each rule mode, under
// which alarm ids and running numbers, and with which states.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivrel/kivrel.h"
#include "kivrel/link/register_map.h"
#include "tests/snapshot/block.h"
#include "tests/support/host_double.h"

namespace {

using kivrel::link::bit;
using kivrel::link::reg;
using test_support::HostDouble;

// The point names in row order.
const char* const kNames[] = {
    "室内机组状态电源故障/A路电源故障",
    "室内机组状态相序错误",
    "室内机组状态缺相错误",
    "室内机组状态电加热保护",
    "室内机组状态加湿器报警",
    "室内机组状态烟雾报警",
    "室内机组状态水浸报警",
    "室内机组状态湿膜低水位报警",
    "室内机组状态湿膜水位开关故障",
    "室内机组状态EEPROM故障",
    "室内机组状态本地联网通讯故障",
    "室内机组状态扩展板通讯故障",
    "室内机组状态远程内温探头故障",
    "室内机组状态滤网堵塞报警",
    "室内机组状态风机1故障",
    "室内机组状态风机2故障",
    "室内机组状态风机3故障",
    "室内机组状态风机4故障",
    "室内机组状态风机5故障",
    "室内机组状态风机6故障",
    "室内机组状态风机7故障",
    "室内机组状态风机8故障",
    "室内机组状态风机过载故障",
    "室内机组状态气流丢失故障",
    "室内机组状态高温报警",
    "室内机组状态低温报警",
    "室内机组状态高湿报警",
    "室内机组状态低湿报警",
    "室内机组状态送风高温报警",
    "室内机组状态送风低温报警",
    "室内机组状态回风温度探头1故障",
    "室内机组状态回风温度探头2故障",
    "室内机组状态回风温度探头3故障",
    "室内机组状态回风湿度探头故障",
    "室内机组状态送风温度1探头故障",
    "室内机组状态送风温度2探头故障",
    "室内机组状态送风温度3探头故障",
    "室内机组状态送风湿度探头故障",
    "室内机组状态系统排水故障",
    "室内机组状态风压差传感器故障",
    "室内机组状态加湿器运行时间超限",
    "室内机组状态冷凝水高水位保护",
    "室内机组状态滤网维护",
    "室内机组状态智能电表通讯故障",
    "室内机组状态风机9故障",
    "室内机组状态风机10故障",
    "室内机组状态风机11故障",
    "风机12故障",
    "风机13故障",
    "风机14故障",
    "室内机组状态风机15故障",
    "风机16故障",
    "室内机组状态B路电源故障",
    "室内机组状态内机与电源板通讯故障",
    "室内机组状态内机与ATS通讯故障",
    "室内机组状态送风机1通信故障",
    "室内机组状态送风机2通信故障",
    "室内机组状态烟雾报警（寄存器）",
    "系统1状态系统高压保护",
    "系统1状态系统低压保护",
    "系统1状态高压开关故障",
    "低压开关故障",
    "系统1状态内管温探头故障",
    "系统1状态排气温度探头故障",
    "系统1状态系统变频驱动故障",
    "系统1状态系统变频驱动通讯故障",
    "系统1状态系统压力传感器故障",
    "系统1状态系统吸气温感故障",
    "系统1状态排气过热度低告警",
    "系统1状态排气高温保护(锁定)",
    "系统1状态盘管冻结报警",
    "系统1状态冷媒泄漏/不足报警",
    "系统1状态压缩机故障停机标识",
    "系统1状态压机变频器故障1",
    "系统1状态压机变频器故障2",
    "系统2状态系统高压保护",
    "系统2状态系统低压保护",
    "系统2状态高压开关故障",
    "系统2状态低压开关故障",
    "系统2状态内管温探头故障",
    "系统2状态排气温度探头故障",
    "系统2状态系统变频驱动故障",
    "系统2状态系统变频驱动通讯故障",
    "系统2状态系统压力传感器故障",
    "系统2状态系统吸气温感故障",
    "系统2状态排气过热度低告警",
    "系统2状态排气高温保护（锁定）",
    "系统2状态盘管冻结报警",
    "系统2状态冷媒泄漏/不足报警",
    "系统2状态压缩机故障停机标识",
    "系统2状态压机变频器故障1",
    "系统2状态压机变频器故障2",
    "室外机1状态外风机驱动1通讯故障",
    "室外机1状态室外温度传感器故障",
    "室外机1状态压力传感器故障",
    "室外机1状态系统高压保护(锁定)",
    "室外机1状态系统低压保护(锁定)",
    "室外机1状态机架：液管温感故障/非机架（水冷）出水温度过高告警",
    "室外机1状态机架:外管温温感1故障/非机架（水冷）出水温度过低告警",
    "室外机1状态机架:外管网温感2故障/非机架（水冷）：冷却水低流量保护",
    "室外机1状态外风机1故障",
    "室外机1状态外风机2故障",
    "室外机1状态机架：压缩机过流保护/非机架：进水温度传感器故障",
    "室外机1状态出水温度传感器故障",
    "室外机1状态非机架（水冷）：进水温度过高告警",
    "室外机1状态非机架（水冷）：进水温度过低告警",
    "室外机1状态非机架（水冷）：冷却水防冻保护",
    "室外机1状态外机与扩展板通讯故障",
    "室外机1状态喷淋水泵进口压力传感器故障",
    "室外机1状态喷淋水泵出口压力传感器故障",
    "室外机1状态喷淋水泵故障",
    "室外机1状态喷淋水泵进水压力过低告警",
    "室外机1状态外风机驱动2通讯故障",
    "室外机1状态与室内机通讯故障",
    "室外机2状态外风机驱动1通讯故障",
    "室外机2状态室外温度传感器故障",
    "室外机2状态压力传感器故障",
    "室外机2状态系统高压保护(锁定)",
    "室外机2状态系统低压保护(锁定)",
    "室外机2状态机架：液管温感故障/非机架（水冷）出水温度过高告警",
    "室外机2状态机架:外管温温感1故障/非机架（水冷）出水温度过低告警",
    "室外机2状态机架:外管网温感2故障/非机架（水冷）：冷却水低流量保护",
    "室外机2状态外风机1故障",
    "室外机2状态外风机2故障",
    "室外机2状态机架：压缩机过流保护/非机架：进水温度传感器故障",
    "室外机2状态出水温度传感器故障",
    "室外机2状态非机架（水冷）：进水温度过高告警",
    "室外机2状态非机架（水冷）：进水温度过低告警",
    "室外机2状态非机架（水冷）：冷却水防冻保护",
    "室外机2状态外机与扩展板通讯故障",
    "室外机2状态喷淋水泵进口压力传感器故障",
    "室外机2状态喷淋水泵出口压力传感器故障",
    "室外机2状态喷淋水泵故障",
    "室外机2状态喷淋水泵进水压力过低告警",
    "室外机2状态外风机驱动2通讯故障",
    "室外机2状态与室内机通讯故障",
    "泵柜1状态泵柜环温传感器故障",
    "泵柜1状态氟泵入口压力传感器故障",
    "泵柜1状态氟泵出口压力传感器故障",
    "泵柜1状态泵柜相序保护",
    "泵柜1状态泵柜驱动器故障",
    "泵柜1状态泵柜驱动器通讯故障",
    "泵柜1状态氟泵高扬程锁定告警",
    "泵柜1状态氟泵低扬程锁定告警",
    "泵柜1状态氟泵过温锁定告警",
    "泵柜1状态氟泵入口温度传感器故障",
    "泵柜1状态与室内机通讯故障",
    "泵柜2状态泵柜环温传感器故障",
    "泵柜2状态氟泵入口压力传感器故障",
    "泵柜2状态氟泵出口压力传感器故障",
    "泵柜2状态泵柜相序保护",
    "泵柜2状态泵柜驱动器故障",
    "泵柜2状态泵柜驱动器通讯故障",
    "泵柜2状态氟泵高扬程锁定告警",
    "泵柜2状态氟泵低扬程锁定告警",
    "泵柜2状态氟泵过温锁定告警",
    "泵柜2状态氟泵入口温度传感器故障",
    "泵柜2状态与室内机通讯故障",
    "远程温湿度传感器1故障",
    "远程温湿度传感器2故障",
    "远程温湿度传感器3故障",
    "远程温湿度传感器4故障",
    "远程温湿度传感器5故障",
    "远程温湿度传感器6故障",
    "远程温湿度传感器7故障",
    "远程温湿度传感器8故障",
};

// One CheckThresholdBool call, cut down to the values the tests compare.
struct Reported {
  std::string alarm_id;
  std::string name;
  bool state;
  unsigned number;
};

class RunCheckThreshold : public ::testing::Test {
 protected:
  RunCheckThreshold() { host.Attach(device); }

  std::vector<Reported> Run() {
    device.RunCheckThreshold();
    std::vector<Reported> reported;
    for (const Json::Value& call : host.Calls("CheckThresholdBool")) {
      const Json::Value& args = call["args"];
      EXPECT_EQ(args.size(), 7u);
      EXPECT_EQ(args[0].asInt(), 2);
      EXPECT_EQ(args[1], args[2]);
      EXPECT_EQ(args[3], args[4]);
      reported.push_back(
          {args[1].asString(), args[3].asString(), args[5].asBool(), args[6].asUInt()});
    }
    EXPECT_EQ(host.calls.size(), reported.size()) << "only threshold checks are made";
    return reported;
  }

  // Row 1 gets id1 and row 166 gets id166, so an id found with the wrong name is noticed.
  void GiveEveryPointAnId() {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      device.alarm_id_map_[kNames[i]] = "id" + std::to_string(i + 1);
  }

  // Declared before device and so destroyed after it: the device never outlives the host it is
  // attached to.
  HostDouble host;
  Kivrel device;
};

TEST_F(RunCheckThreshold, ModeOneWithoutIdsReportsNothing) {
  device.b_mode_ = 1;
  EXPECT_TRUE(Run().empty());
  // The test never sets the number, so this also shows that a new device starts at 1.
  EXPECT_EQ(device.seq_no_, 1);
}

// The entries are for rows 166 and 48, added in that order. Sorting by the names' bytes would also
// put 远程 before 风机, so a pass that walked the map, sorted or as filled, would report them the
// wrong way round.
TEST_F(RunCheckThreshold, ModeOneReportsInRowOrderWhateverTheRuleFileOrder) {
  device.b_mode_ = 1;
  device.alarm_id_map_["远程温湿度传感器8故障"] = "30166";
  device.alarm_id_map_["风机12故障"] = "30048";
  const std::vector<Reported> reported = Run();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].name, "风机12故障");
  EXPECT_EQ(reported[0].alarm_id, "30048");
  EXPECT_EQ(reported[0].number, 1u);
  EXPECT_EQ(reported[1].name, "远程温湿度传感器8故障");
  EXPECT_EQ(reported[1].alarm_id, "30166");
  EXPECT_EQ(reported[1].number, 2u);
  EXPECT_EQ(device.seq_no_, 3);
}

// Row 48 is plain 风机12故障, although rows 47 and 51 carry the prefix 室内机组状态. A rule that adds the
// prefix must therefore find no point.
TEST_F(RunCheckThreshold, ModeOneMatchesNamesByteForByte) {
  device.b_mode_ = 1;
  device.alarm_id_map_[std::string("室内机组状态") + "风机12故障"] = "30048";
  EXPECT_TRUE(Run().empty());
  EXPECT_EQ(device.seq_no_, 1);
  // Looking names up with operator[] would insert an empty entry for each one missed and make the
  // map grow.
  EXPECT_EQ(device.alarm_id_map_.size(), 1u) << "lookups add no entry";
}

// An empty id counts as no id. Row 10 has one and comes before row 20; had it used up a number,
// row 20 would be reported as 2 and the next number would be 3.
TEST_F(RunCheckThreshold, ModeOneSkipsAnEmptyIdWithoutUsingANumber) {
  device.b_mode_ = 1;
  device.alarm_id_map_["室内机组状态EEPROM故障"] = "";
  device.alarm_id_map_["室内机组状态风机6故障"] = "30020";
  const std::vector<Reported> reported = Run();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].name, "室内机组状态风机6故障");
  EXPECT_EQ(reported[0].number, 1u);
  EXPECT_EQ(device.seq_no_, 2);
}

TEST_F(RunCheckThreshold, ModeOneWithEveryIdReportsAllPointsWithTheirStates) {
  device.b_mode_ = 1;
  GiveEveryPointAnId();
  test_blocks::store(device.data_, bit(8017), 2);       // row 1
  test_blocks::store(device.data_, reg(8002), 0x8000);  // row 58
  test_blocks::store(device.data_, bit(6208), 1);       // row 166
  const std::vector<Reported> reported = Run();
  ASSERT_EQ(reported.size(), 166u);
  for (std::size_t i = 0; i < reported.size(); ++i) {
    const unsigned row = static_cast<unsigned>(i + 1);
    EXPECT_EQ(reported[i].name, kNames[i]) << "row " << row;
    EXPECT_EQ(reported[i].alarm_id, "id" + std::to_string(row)) << "row " << row;
    EXPECT_EQ(reported[i].number, row);
    EXPECT_EQ(reported[i].state, row == 1 || row == 58 || row == 166) << "row " << row;
  }
  EXPECT_EQ(device.seq_no_, 167);
}

// The pass does not restart at 1: from 40 the two reports take 40 and 41, and 42 is left for the
// next pass.
TEST_F(RunCheckThreshold, NumbersRunOnFromTheNumberThePassStartsWith) {
  device.b_mode_ = 1;
  device.seq_no_ = 40;
  device.alarm_id_map_["室内机组状态电源故障/A路电源故障"] = "30001";
  device.alarm_id_map_["室内机组状态相序错误"] = "30002";
  const std::vector<Reported> reported = Run();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].number, 40u);
  EXPECT_EQ(reported[1].number, 41u);
  EXPECT_EQ(device.seq_no_, 42);
}

// Rows 6 and 58 have similar names but different sources. Each is set alone in turn, so a pass
// that read one source for both, or swapped them, fails.
TEST_F(RunCheckThreshold, SmokeAlarmBitAndRegisterAreSeparatePoints) {
  device.b_mode_ = 1;
  device.alarm_id_map_["室内机组状态烟雾报警"] = "30006";
  device.alarm_id_map_["室内机组状态烟雾报警（寄存器）"] = "30058";
  test_blocks::store(device.data_, reg(8002), 1);
  std::vector<Reported> reported = Run();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].alarm_id, "30006");
  EXPECT_FALSE(reported[0].state);
  EXPECT_EQ(reported[1].alarm_id, "30058");
  EXPECT_TRUE(reported[1].state);

  // Without this, Run would return the two reports of the first pass again, giving four.
  host.calls.clear();
  device.seq_no_ = 1;
  // The device's data lasts from one pass to the next, so the register has to be cleared before
  // the bit is tried alone.
  test_blocks::store(device.data_, reg(8002), 0);
  test_blocks::store(device.data_, bit(8022), 1);
  reported = Run();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_TRUE(reported[0].state);
  EXPECT_FALSE(reported[1].state);
}

// Ids are given to all points on purpose: these modes must ignore them and use 12017 throughout.
TEST_F(RunCheckThreshold, ModesWithoutRulesReportTheReducedListUnderTheFixedId) {
  for (const int mode : {0, 4, 5, -1}) {
    SCOPED_TRACE(mode);
    // All modes share one device and host, so the calls and the number are reset for each;
    // otherwise the second mode would see 330 reports.
    host.calls.clear();
    device.seq_no_ = 1;
    device.b_mode_ = mode;
    GiveEveryPointAnId();
    test_blocks::store(device.data_, reg(8002), 1);  // row 58, never reported here
    // The active point lies just after the gap, so a list shifted by one row would show its state
    // under the wrong name.
    test_blocks::store(device.data_, bit(8101), 1);  // row 59, the 58th point
    const std::vector<Reported> reported = Run();
    ASSERT_EQ(reported.size(), 165u);
    for (std::size_t k = 0; k < reported.size(); ++k) {
      // Skips row 58: k = 56 is row 57, k = 57 is row 59 and k = 164 is row 166.
      const std::size_t row = k < 57 ? k + 1 : k + 2;
      EXPECT_EQ(reported[k].name, kNames[row - 1]) << "point " << k + 1;
      EXPECT_EQ(reported[k].alarm_id, "12017");
      // Numbers follow the position in the reduced list, not the row, so row 59 is reported as 58.
      EXPECT_EQ(reported[k].number, k + 1);
      EXPECT_EQ(reported[k].state, row == 59) << "row " << row;
    }
    EXPECT_EQ(device.seq_no_, 166);
  }
}

// Every point has an id, so the silence comes from the mode and not from missing ids. Nothing is
// reset between the two modes because neither may make a call or use a number.
TEST_F(RunCheckThreshold, ModesTwoAndThreeReportNothing) {
  GiveEveryPointAnId();
  for (const int mode : {2, 3}) {
    device.b_mode_ = mode;
    EXPECT_TRUE(Run().empty()) << "mode " << mode;
    EXPECT_EQ(device.seq_no_, 1);
  }
}

}  // namespace
