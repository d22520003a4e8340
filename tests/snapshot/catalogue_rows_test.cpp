// The rows whose keys, sources or conversions are easy to get wrong: each
// case stores one value in an otherwise zero block and names every member
// that must then differ from the all-zero document.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kivrel/link/register_map.h"
#include "kivrel/snapshot/snapshot.h"
#include "tests/snapshot/block.h"

namespace kivrel::snapshot {
namespace {

using link::bit;
using link::reg;

// The expected texts are spelled out here, so a changed text in the rows shows up as a difference.
// kAlarm has a second use: ExpectOnlyChanges takes it as the sign that the flag of the same key
// must be raised.
const char* const kNormal = "正常";
const char* const kAlarm = "告警";
const char* const kInvalid = "无效值";

// One experiment: raw goes into the block at point, and changed lists what the document must then
// show. An empty changed is a valid case and demands that no member and no flag moves.
struct Case {
  // Appears only in failure messages, to tell which case of the table failed.
  const char* title;
  link::Point point;
  // For a bit point test_blocks::store keeps only the low byte, so a raw of 0x0100 would arrive
  // there as 0. Register points take both bytes.
  std::uint16_t raw;
  // Members that differ from the all-zero document; an alarm text also
  // stands for its flag in "AlertArray".
  std::map<std::string, Json::Value> changed;
};

// Starts from a null value on every call, so the result holds only what write_rows puts there and
// nothing can remain from an earlier case.
Json::Value DocumentOf(const Kivrel_Data_t& data) {
  Json::Value document;
  write_rows(data, document);
  return document;
}

// The braces zero the whole block before the one store, so a difference from the all-zero document
// can only come from this value.
Json::Value DocumentWith(link::Point point, std::uint16_t raw) {
  Kivrel_Data_t data{};
  test_blocks::store(data, point, raw);
  return DocumentOf(data);
}

// Compares the two documents in three passes: the members, the flags, then the expected keys
// themselves. Numbers are compared exactly and by type, so an integer 230 would not pass for the
// real 230.0.
void ExpectOnlyChanges(const Case& c) {
  const Json::Value zero = DocumentOf(Kivrel_Data_t{});
  const Json::Value document = DocumentWith(c.point, c.raw);
  // Stored values may change members but not add or drop any. A failure here leaves only this
  // helper, so the remaining cases of the table still run.
  ASSERT_EQ(document.size(), zero.size());
  for (const std::string& key : document.getMemberNames()) {
    // This member is an object of booleans, not a row's value, and the next loop checks it flag by
    // flag.
    if (key == kAlertArrayKey) continue;
    const auto expected = c.changed.find(key);
    // Both documents are const, so looking up an absent key yields null and inserts nothing. A
    // member found only in the changed document is therefore compared with null and reported.
    EXPECT_EQ(document[key], expected == c.changed.end() ? zero[key] : expected->second)
        << c.title << ": " << key;
  }
  const Json::Value& alerts = document[kAlertArrayKey];
  for (const std::string& key : alerts.getMemberNames()) {
    const auto expected = c.changed.find(key);
    // A flag must be true only when the case lists the same key with the alarm text. Storing 1 at
    // bit 8068 expects the fan 12 flag to be true and each other flag to be false.
    const bool raised = expected != c.changed.end() && expected->second == kAlarm;
    EXPECT_EQ(alerts[key], Json::Value(raised)) << c.title << ": flag " << key;
  }
  // The loops above walk the document's keys, so an expected key that is misspelled here would
  // never be looked up by them. This pass makes such a key fail.
  for (const auto& [key, value] : c.changed)
    EXPECT_TRUE(document.isMember(key)) << c.title << ": " << key;
}

TEST(CatalogueRows, OneStoredValueChangesExactlyItsOwnMembers) {
  const Case cases[] = {
      // clang-format off
      {"fan 12 has no unit prefix", bit(8068), 1, {{"风机12故障", kAlarm}}},
      {"fan 13", bit(8069), 1, {{"风机13故障", kAlarm}}},
      {"fan 14", bit(8070), 1, {{"风机14故障", kAlarm}}},
      {"fan 15 keeps the prefix", bit(8071), 1, {{"室内机组状态风机15故障", kAlarm}}},
      {"fan 16", bit(8072), 1, {{"风机16故障", kAlarm}}},
      {"on/off bit 1", bit(8001), 1, {{"室内机组状态开/关状态", "开机"}}},
      {"on/off bit byte 2", bit(8001), 2, {{"室内机组状态开/关状态", kInvalid}}},
      {"alarm bit byte 2", bit(8017), 2, {{"室内机组状态电源故障/A路电源故障", kAlarm}}},
      {"supply fan 2 communication, last indoor bit", bit(8081), 1, {{"室内机组状态送风机2通信故障", kAlarm}}},
      {"smoke alarm bit", bit(8022), 1, {{"室内机组状态烟雾报警", kAlarm}}},
      {"smoke alarm register", reg(8002), 5, {{"室内机组状态烟雾报警（寄存器）", kAlarm}}},
      {"smoke alarm register 0x8000", reg(8002), 0x8000, {{"室内机组状态烟雾报警（寄存器）", kAlarm}}},
      // clang-format on
      {"mode word 0x0003",
       reg(8001),
       0x0003,
       // clang-format off
       {{"室内机组状态系统运行模式-停机", "否"}, {"室内机组状态系统运行模式-制冷", "是"}, {"室内机组状态系统运行模式-制热", "是"}}},
      {"mode word bit 10 only", reg(8001), 0x0400, {{"室内机组状态系统运行模式-停机", "否"}}},
      {"mode word bit 15 only", reg(8001), 0x8000, {{"室内机组状态系统运行模式-停机", "否"}}},
      {"mode word bit 5", reg(8001), 0x0020, {{"室内机组状态系统运行模式-停机", "否"}, {"室内机组状态系统运行模式-故障停机", "有停机故障"}}},
      {"mode word bit 6", reg(8001), 0x0040, {{"室内机组状态系统运行模式-停机", "否"}, {"室内机组状态系统运行模式-手动关机", "线控器"}}},
      {"mode word bit 7", reg(8001), 0x0080, {{"室内机组状态系统运行模式-停机", "否"}, {"室内机组状态系统运行模式-主/备", "备"}}},
      // clang-format on
      {"mode word bits 0 to 9",
       reg(8001),
       0x03FF,
       // clang-format off
       {{"室内机组状态系统运行模式-停机", "否"}, {"室内机组状态系统运行模式-制冷", "是"}, {"室内机组状态系统运行模式-制热", "是"},
        {"室内机组状态系统运行模式-加湿", "是"}, {"室内机组状态系统运行模式-除湿", "是"}, {"室内机组状态系统运行模式-待机", "是"},
        {"室内机组状态系统运行模式-故障停机", "有停机故障"}, {"室内机组状态系统运行模式-手动关机", "线控器"}, {"室内机组状态系统运行模式-主/备", "备"},
        {"室内机组状态系统运行模式-断网", "是"}, {"室内机组状态系统运行模式-干接点关机", "是"}}},
      {"supply temperature", reg(8003), 0xFF06, {{"室内机组状态送风温度", -25.0}}},
      {"supply temperature sensor fault", reg(8003), 0x8000, {{"室内机组状态送风温度", "传感器故障"}}},
      {"supply temperature no value", reg(8003), 0x8001, {{"室内机组状态送风温度", "尚无有效值"}}},
      {"supply voltage in whole units", reg(8014), 230, {{"室内机组状态电源电压", 230.0}}},
      {"supply voltage sensor fault", reg(8014), 0x8000, {{"室内机组状态电源电压", "传感器故障"}}},
      {"feed A tripped", reg(8033), 2, {{"室内机组状态A路电源状态", "脱扣"}}},
      {"feed B out of list", reg(8034), 3, {{"室内机组状态B路电源状态", kInvalid}}},
      {"mixed sub-mode run time has no unit prefix", reg(8036), 1234, {{"混合子模式累计运行时间", 1234.0}}},
      {"cooling capacity in single precision", reg(8038), 231, {{"室内机组状态机组制冷量", 23.100000381469727}}},
      {"unit type", reg(8040), 2, {{"室内机组状态机组类型", "列间全柜"}}},
      {"system 1 low-pressure switch has no prefix", bit(8104), 1, {{"低压开关故障", kAlarm}}},
      {"system 2 low-pressure switch", bit(8136), 1, {{"系统2状态低压开关故障", kAlarm}}},
      {"system 1 discharge lock, ASCII parentheses", bit(8113), 1, {{"系统1状态排气高温保护(锁定)", kAlarm}}},
      {"system 2 discharge lock, full-width parentheses", bit(8145), 1, {{"系统2状态排气高温保护（锁定）", kAlarm}}},
      {"system 1 compressor control", bit(8131), 1, {{"系统1状态压缩机控制", "开启"}}},
      {"system 1 suction pressure", reg(8107), 153, {{"系统1状态吸气压力", 15.3}}},
      // clang-format on
      {"system 1 suction pressure sensor fault",
       reg(8107),
       0x8000,
       // clang-format off
       {{"系统1状态吸气压力", "传感器故障"}}},
      {"system 1 inverter fault word", reg(8115), 0x0101, {{"系统1状态压机变频器故障1", kAlarm}}},
      {"system 2 inverter fault word", reg(8147), 0x0101, {{"系统2状态压机变频器故障1", kAlarm}}},
      {"system 1 compressor state 12", reg(8118), 12, {{"系统1状态压缩机状态", "制冷防凝露"}}},
      {"system 1 compressor state 13", reg(8118), 13, {{"系统1状态压缩机状态", kInvalid}}},
      {"system 2 compressor state 5", reg(8150), 5, {{"系统2状态压缩机状态", "高压"}}},
      {"system 2 second valve opening", reg(8152), 77, {{"系统2状态系统EEV开度值2", 77.0}}},
      {"system 2 suction pressure", reg(8139), 0xFFFF, {{"系统2状态吸气压力", -0.1}}},
      {"outdoor unit 1 water flow switch", bit(8502), 1, {{"室外机1状态水流开关", "开启"}}},
      {"outdoor unit 1 rack colon, full-width", bit(8509), 1, {{"室外机1状态机架：液管温感故障/非机架（水冷）出水温度过高告警", kAlarm}}},
      {"outdoor unit 1 rack colon, ASCII", bit(8510), 1, {{"室外机1状态机架:外管温温感1故障/非机架（水冷）出水温度过低告警", kAlarm}}},
      {"outdoor unit 1 last bit", bit(8532), 1, {{"室外机1状态与室内机通讯故障", kAlarm}}},
      {"outdoor unit 2 rack colon, ASCII", bit(8543), 1, {{"室外机2状态机架:外管网温感2故障/非机架（水冷）：冷却水低流量保护", kAlarm}}},
      {"outdoor unit 2 condensing pressure", reg(8513), 0x8001, {{"室外机2状态冷凝压力", "尚无有效值"}}},
      {"outdoor unit 2 fan run time", reg(8515), 65535, {{"室外机2状态外风机累计运行时间", 65535.0}}},
      {"return-air set point", reg(3501), 245, {{"参数设定回风温度设定值", 24.5}}},
      {"return-air set point 231", reg(3501), 231, {{"参数设定回风温度设定值", 23.100000381469727}}},
      {"set points know no markers", reg(3501), 0x8000, {{"参数设定回风温度设定值", 3276.800048828125}}},
      {"return-air set point 65535", reg(3501), 65535, {{"参数设定回风温度设定值", 6553.5}}},
      {"supply low alarm limit", reg(3514), 1, {{"参数设定送风低温告警值", 0.10000000149011612}}},
      {"unit on", reg(3509), 1, {{"参数设定开/关机", "开机"}}},
      {"unit on/off out of range", reg(3509), 2, {{"参数设定开/关机", kInvalid}}},
      {"start delay", reg(3512), 30, {{"参数设定启动延时", 30.0}}},
      {"pump cabinet 1 last bit", bit(8232), 1, {{"泵柜1状态与室内机通讯故障", kAlarm}}},
      {"pump cabinet 1 speed is one word", reg(8205), 0x1234, {{"泵柜1状态氟泵实际转速", 4660.0}}},
      {"pump cabinet 1 run time is one word", reg(8206), 7, {{"泵柜1状态氟泵累计运行时间", 7.0}}},
      {"pump cabinet 2 last bit", bit(8264), 1, {{"泵柜2状态与室内机通讯故障", kAlarm}}},
      {"pump cabinet 2 run time", reg(8222), 9, {{"泵柜2状态氟泵累计运行时间", 9.0}}},
      {"remote sensor 1 no value", reg(6201), 0x8001, {{"远程送风（回风）温度1", "尚无有效值"}}},
      {"remote sensor 1 temperature", reg(6201), 0xFFEC, {{"远程送风（回风）温度1", -2.0}}},
      {"remote sensor 8 humidity", reg(6216), 455, {{"远程送风（回风）湿度8", 45.5}}},
      {"remote sensor 3 fault", bit(6203), 1, {{"远程温湿度传感器3故障", kAlarm}}},
      {"remote sensor 8 fault", bit(6208), 1, {{"远程温湿度传感器8故障", kAlarm}}},
      {"host control enabled", reg(4051), 1, {{"允许主机控制功能", "启用"}}},
      {"fan speed increase", reg(4056), 3, {{"风机速度增加值", 3.0}}},
      {"control by supply air", reg(4057), 1, {{"温湿度控制方式", "送风"}}},
      {"highest temperature", reg(4058), 1, {{"温度计算方式", "最高温度"}}},
      {"a point no row reads", bit(8027), 1, {}},
      {"a register no row reads", reg(3511), 0xFFFF, {}},
      // clang-format on
  };
  for (const Case& c : cases) ExpectOnlyChanges(c);
}

// The table test measures differences from the all-zero document and would not notice a wrong text
// in that document itself. This test pins the baseline with fixed expectations.
TEST(CatalogueRows, ZeroBlockReadsTheFirstTextsAndNormal) {
  const Json::Value document = DocumentOf(Kivrel_Data_t{});
  // Zero does not mean "no" everywhere: a zero mode word makes the stop member read "是", and a
  // clear bit 6 reads "远程关机". Numbers are expected as the real 0.0, not as an integer.
  const std::map<std::string, Json::Value> expected = {
      // clang-format off
      {"室内机组状态开/关状态", "关机"},     {"室内机组状态加湿器", "停止"},     {"室内机组状态冷凝水泵", "停止"},
      {"室内机组状态电源故障/A路电源故障", kNormal},      {"室内机组状态烟雾报警（寄存器）", kNormal},     {"室内机组状态系统运行模式-停机", "是"},
      {"室内机组状态系统运行模式-制冷", "否"},   {"室内机组状态系统运行模式-故障停机", "无停机故障"},   {"室内机组状态系统运行模式-手动关机", "远程关机"},
      {"室内机组状态系统运行模式-主/备", "主"},   {"室内机组状态系统运行模式-干接点关机", "否"},   {"室内机组状态送风温度", 0.0},
      {"室内机组状态机组累计运行时间", 0.0},         {"室内机组状态电源电压", 0.0},         {"室内机组状态A路电源状态", "分闸"},
      {"室内机组状态机组制冷量", 0.0},        {"室内机组状态机组类型", "房间级"}, {"系统1状态压缩机状态", "关机"},
      {"系统1状态压缩机控制", "关闭"}, {"参数设定开/关机", "关机"}, {"参数设定本地操作", "允许"},
      {"允许主机控制功能", "禁用"}, {"温度计算方式", "平均温度"}, {"系统2状态压机变频器故障1", kNormal},
      // clang-format on
  };
  // A key missing from the const document reads as null and fails against the expected text or
  // number.
  for (const auto& [key, value] : expected) EXPECT_EQ(document[key], value) << key;
  // With nothing stored no alarm is active, so each flag present must be the boolean false, not
  // null or 0.
  for (const std::string& key : document[kAlertArrayKey].getMemberNames())
    EXPECT_EQ(document[kAlertArrayKey][key], Json::Value(false)) << key;
}

TEST(CatalogueRows, KeysWithoutTheUsualPrefixHaveNoPrefixedTwin) {
  const Json::Value document = DocumentOf(Kivrel_Data_t{});
  const std::string prefixed[] = {
      std::string("室内机组状态") + "风机12故障",
      std::string("室内机组状态") + "风机13故障",
      std::string("室内机组状态") + "风机14故障",
      std::string("室内机组状态") + "风机16故障",
      std::string("室内机组状态") + "混合子模式累计运行时间",
      std::string("系统1状态") + "低压开关故障",
  };
  for (const std::string& key : prefixed) {
    EXPECT_FALSE(document.isMember(key)) << key;
    EXPECT_FALSE(document[kAlertArrayKey].isMember(key)) << key;
  }
}

}  // namespace
}  // namespace kivrel::snapshot
