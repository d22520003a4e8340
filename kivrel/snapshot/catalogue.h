#pragma once
// The signal catalogue of the snapshot: every published signal, in the order
// of publication, one table per part of the unit.

#include <cstddef>

#include "kivrel/snapshot/row.h"

namespace kivrel::snapshot {

inline constexpr const char* kPowerFeedStates[] = {"分闸", "合闸", "脱扣"};
inline constexpr const char* kUnitTypes[] = {"房间级", "列间半柜", "列间全柜"};
inline constexpr const char* kCompressorStates[] = {
    "关机",   "正常控制", "手动",       "压比", "回油",     "高压",      "高排温",
    "低吸气", "高吸气",   "除湿防凝露", "除湿", "启动过程", "制冷防凝露"};

// One byte of the data block per bit: bit 8017 is the 17th of the first block and lies at offset 4
// + 16 = 20. The addresses have gaps. Some missing ones, such as 8061, are polled but have no row;
// others, such as 8076 to 8079, fall between two polled blocks, and link::bit would refuse them at
// compile time. The first seven rows are on/off states, and the rest are alarm points that also
// count towards kAlarmRowCount.
inline constexpr Row kIndoorUnitBits[] = {
    {"室内机组状态开/关状态", link::bit(8001), Kind::TwoState, two("关机", "开机")},
    {"室内机组状态加湿器", link::bit(8004), Kind::TwoState, two("停止", "开启")},
    {"室内机组状态电加热1", link::bit(8005), Kind::TwoState, two("停止", "开启")},
    {"室内机组状态电加热2", link::bit(8006), Kind::TwoState, two("停止", "开启")},
    {"室内机组状态送风机控制", link::bit(8007), Kind::TwoState, two("停止", "开启")},
    {"室内机组状态远程开关", link::bit(8010), Kind::TwoState, two("停止", "开启")},
    {"室内机组状态冷凝水泵", link::bit(8014), Kind::TwoState, two("停止", "开启")},
    {"室内机组状态电源故障/A路电源故障", link::bit(8017), Kind::AlarmPoint},
    {"室内机组状态相序错误", link::bit(8018), Kind::AlarmPoint},
    {"室内机组状态缺相错误", link::bit(8019), Kind::AlarmPoint},
    {"室内机组状态电加热保护", link::bit(8020), Kind::AlarmPoint},
    {"室内机组状态加湿器报警", link::bit(8021), Kind::AlarmPoint},
    {"室内机组状态烟雾报警", link::bit(8022), Kind::AlarmPoint},
    {"室内机组状态水浸报警", link::bit(8023), Kind::AlarmPoint},
    {"室内机组状态湿膜低水位报警", link::bit(8024), Kind::AlarmPoint},
    {"室内机组状态湿膜水位开关故障", link::bit(8025), Kind::AlarmPoint},
    {"室内机组状态EEPROM故障", link::bit(8026), Kind::AlarmPoint},
    {"室内机组状态本地联网通讯故障", link::bit(8029), Kind::AlarmPoint},
    {"室内机组状态扩展板通讯故障", link::bit(8030), Kind::AlarmPoint},
    {"室内机组状态远程内温探头故障", link::bit(8031), Kind::AlarmPoint},
    {"室内机组状态滤网堵塞报警", link::bit(8032), Kind::AlarmPoint},
    {"室内机组状态风机1故障", link::bit(8033), Kind::AlarmPoint},
    {"室内机组状态风机2故障", link::bit(8034), Kind::AlarmPoint},
    {"室内机组状态风机3故障", link::bit(8035), Kind::AlarmPoint},
    {"室内机组状态风机4故障", link::bit(8036), Kind::AlarmPoint},
    {"室内机组状态风机5故障", link::bit(8037), Kind::AlarmPoint},
    {"室内机组状态风机6故障", link::bit(8038), Kind::AlarmPoint},
    {"室内机组状态风机7故障", link::bit(8039), Kind::AlarmPoint},
    {"室内机组状态风机8故障", link::bit(8040), Kind::AlarmPoint},
    {"室内机组状态风机过载故障", link::bit(8041), Kind::AlarmPoint},
    {"室内机组状态气流丢失故障", link::bit(8042), Kind::AlarmPoint},
    {"室内机组状态高温报警", link::bit(8043), Kind::AlarmPoint},
    {"室内机组状态低温报警", link::bit(8044), Kind::AlarmPoint},
    {"室内机组状态高湿报警", link::bit(8045), Kind::AlarmPoint},
    {"室内机组状态低湿报警", link::bit(8046), Kind::AlarmPoint},
    {"室内机组状态送风高温报警", link::bit(8047), Kind::AlarmPoint},
    {"室内机组状态送风低温报警", link::bit(8048), Kind::AlarmPoint},
    {"室内机组状态回风温度探头1故障", link::bit(8049), Kind::AlarmPoint},
    {"室内机组状态回风温度探头2故障", link::bit(8050), Kind::AlarmPoint},
    {"室内机组状态回风温度探头3故障", link::bit(8051), Kind::AlarmPoint},
    {"室内机组状态回风湿度探头故障", link::bit(8052), Kind::AlarmPoint},
    {"室内机组状态送风温度1探头故障", link::bit(8053), Kind::AlarmPoint},
    {"室内机组状态送风温度2探头故障", link::bit(8054), Kind::AlarmPoint},
    {"室内机组状态送风温度3探头故障", link::bit(8055), Kind::AlarmPoint},
    {"室内机组状态送风湿度探头故障", link::bit(8056), Kind::AlarmPoint},
    {"室内机组状态系统排水故障", link::bit(8057), Kind::AlarmPoint},
    {"室内机组状态风压差传感器故障", link::bit(8058), Kind::AlarmPoint},
    {"室内机组状态加湿器运行时间超限", link::bit(8059), Kind::AlarmPoint},
    {"室内机组状态冷凝水高水位保护", link::bit(8060), Kind::AlarmPoint},
    {"室内机组状态滤网维护", link::bit(8062), Kind::AlarmPoint},
    {"室内机组状态智能电表通讯故障", link::bit(8063), Kind::AlarmPoint},
    {"室内机组状态风机9故障", link::bit(8065), Kind::AlarmPoint},
    {"室内机组状态风机10故障", link::bit(8066), Kind::AlarmPoint},
    {"室内机组状态风机11故障", link::bit(8067), Kind::AlarmPoint},
    {"风机12故障", link::bit(8068), Kind::AlarmPoint},
    {"风机13故障", link::bit(8069), Kind::AlarmPoint},
    {"风机14故障", link::bit(8070), Kind::AlarmPoint},
    {"室内机组状态风机15故障", link::bit(8071), Kind::AlarmPoint},
    {"风机16故障", link::bit(8072), Kind::AlarmPoint},
    {"室内机组状态B路电源故障", link::bit(8073), Kind::AlarmPoint},
    {"室内机组状态内机与电源板通讯故障", link::bit(8074), Kind::AlarmPoint},
    {"室内机组状态内机与ATS通讯故障", link::bit(8075), Kind::AlarmPoint},
    {"室内机组状态送风机1通信故障", link::bit(8080), Kind::AlarmPoint},
    {"室内机组状态送风机2通信故障", link::bit(8081), Kind::AlarmPoint},
};

// Eleven rows read the same register, 8001, each with its own test on the word. The modes can
// overlap: 0x0005 has bits 0 and 2 set, so the cooling and humidifying tests both hold while the
// whole-register-zero test for the stopped state does not. The text pairs are not all no/yes; bits
// 5, 6 and 7 have their own wording, so a copied row needs its texts checked too. Register 8002 is
// an alarm point although it is a register, which fits_its_kind allows.
inline constexpr Row kIndoorUnitRegisters[] = {
    // clang-format off
    {"室内机组状态系统运行模式-停机", link::reg(8001), Kind::RegisterTest, when(whole_register_zero, "否", "是")},
    {"室内机组状态系统运行模式-制冷", link::reg(8001), Kind::RegisterTest, when(bit_set(0), "否", "是")},
    {"室内机组状态系统运行模式-制热", link::reg(8001), Kind::RegisterTest, when(bit_set(1), "否", "是")},
    {"室内机组状态系统运行模式-加湿", link::reg(8001), Kind::RegisterTest, when(bit_set(2), "否", "是")},
    {"室内机组状态系统运行模式-除湿", link::reg(8001), Kind::RegisterTest, when(bit_set(3), "否", "是")},
    {"室内机组状态系统运行模式-待机", link::reg(8001), Kind::RegisterTest, when(bit_set(4), "否", "是")},
    {"室内机组状态系统运行模式-故障停机", link::reg(8001), Kind::RegisterTest, when(bit_set(5), "无停机故障", "有停机故障")},
    {"室内机组状态系统运行模式-手动关机", link::reg(8001), Kind::RegisterTest, when(bit_set(6), "远程关机", "线控器")},
    {"室内机组状态系统运行模式-主/备", link::reg(8001), Kind::RegisterTest, when(bit_set(7), "主", "备")},
    {"室内机组状态系统运行模式-断网", link::reg(8001), Kind::RegisterTest, when(bit_set(8), "否", "是")},
    {"室内机组状态系统运行模式-干接点关机", link::reg(8001), Kind::RegisterTest, when(bit_set(9), "否", "是")},
    {"室内机组状态烟雾报警（寄存器）", link::reg(8002), Kind::AlarmPoint},
    {"室内机组状态送风温度", link::reg(8003), Kind::SignedTenths},
    {"室内机组状态室内温度", link::reg(8004), Kind::SignedTenths},
    {"室内机组状态回风温度", link::reg(8005), Kind::SignedTenths},
    {"室内机组状态回风湿度", link::reg(8006), Kind::SignedTenths},
    {"室内机组状态机组累计运行时间", link::reg(8007), Kind::UnsignedCount},
    {"室内机组状态电源电压", link::reg(8014), Kind::SignedWhole},
    {"室内机组状态送风湿度", link::reg(8015), Kind::SignedTenths},
    {"室内机组状态加湿器运行时间", link::reg(8020), Kind::UnsignedCount},
    {"室内机组状态滤网运行时间", link::reg(8021), Kind::UnsignedCount},
    {"室内机组状态平均温度", link::reg(8022), Kind::SignedTenths},
    {"室内机组状态平均湿度", link::reg(8023), Kind::SignedTenths},
    {"室内机组状态内风机控制转速1", link::reg(8024), Kind::UnsignedCount},
    {"室内机组状态内风机控制转速2", link::reg(8025), Kind::UnsignedCount},
    {"室内机组状态内风机控制转速3", link::reg(8026), Kind::UnsignedCount},
    {"室内机组状态送风机累计运行时间", link::reg(8029), Kind::UnsignedCount},
    {"室内机组状态电加热1累计运行时间", link::reg(8030), Kind::UnsignedCount},
    {"室内机组状态电加热2累计运行时间", link::reg(8031), Kind::UnsignedCount},
    {"室内机组状态风压差", link::reg(8032), Kind::UnsignedCount},
    {"室内机组状态A路电源状态", link::reg(8033), Kind::Enumeration, listed(kPowerFeedStates)},
    {"室内机组状态B路电源状态", link::reg(8034), Kind::Enumeration, listed(kPowerFeedStates)},
    {"室内机组状态压机子模式累计运行时间", link::reg(8035), Kind::UnsignedCount},
    {"混合子模式累计运行时间", link::reg(8036), Kind::UnsignedCount},
    {"室内机组状态氟泵子模式累计运行时间", link::reg(8037), Kind::UnsignedCount},
    {"室内机组状态机组制冷量", link::reg(8038), Kind::UnsignedTenths},
    {"室内机组状态送风机最大转速", link::reg(8039), Kind::UnsignedCount},
    {"室内机组状态机组类型", link::reg(8040), Kind::Enumeration, listed(kUnitTypes)},
    // clang-format on
};

// Bits and registers share address numbers here but are separate values: bit 8118 is the
// coil-freeze alarm at offset 161 + 17 = 178, while register 8118 is the compressor state at
// offset 192 + 2 * 17 = 226. Choosing link::bit instead of link::reg therefore still compiles for
// many addresses and reads something else. Registers 8115 and 8116 are alarm points, so alarms
// cannot be recognised by their space.
inline constexpr Row kRefrigerantSystem1[] = {
    {"系统1状态系统高压保护", link::bit(8101), Kind::AlarmPoint},
    {"系统1状态系统低压保护", link::bit(8102), Kind::AlarmPoint},
    {"系统1状态高压开关故障", link::bit(8103), Kind::AlarmPoint},
    {"低压开关故障", link::bit(8104), Kind::AlarmPoint},
    {"系统1状态内管温探头故障", link::bit(8105), Kind::AlarmPoint},
    {"系统1状态排气温度探头故障", link::bit(8106), Kind::AlarmPoint},
    {"系统1状态系统变频驱动故障", link::bit(8107), Kind::AlarmPoint},
    {"系统1状态系统变频驱动通讯故障", link::bit(8108), Kind::AlarmPoint},
    {"系统1状态系统压力传感器故障", link::bit(8109), Kind::AlarmPoint},
    {"系统1状态系统吸气温感故障", link::bit(8110), Kind::AlarmPoint},
    {"系统1状态排气过热度低告警", link::bit(8112), Kind::AlarmPoint},
    {"系统1状态排气高温保护(锁定)", link::bit(8113), Kind::AlarmPoint},
    {"系统1状态盘管冻结报警", link::bit(8118), Kind::AlarmPoint},
    {"系统1状态冷媒泄漏/不足报警", link::bit(8120), Kind::AlarmPoint},
    {"系统1状态压缩机故障停机标识", link::bit(8129), Kind::AlarmPoint},
    {"系统1状态压缩机控制", link::bit(8131), Kind::TwoState, two("关闭", "开启")},
    {"系统1状态系统吸气温度值", link::reg(8101), Kind::SignedTenths},
    {"系统1状态系统EEV开度值", link::reg(8103), Kind::UnsignedCount},
    {"系统1状态压机运行频率", link::reg(8105), Kind::UnsignedCount},
    {"系统1状态吸气压力", link::reg(8107), Kind::SignedTenths},
    {"系统1状态压机运行时间", link::reg(8110), Kind::UnsignedCount},
    {"系统1状态压机变频器故障1", link::reg(8115), Kind::AlarmPoint},
    {"系统1状态压机变频器故障2", link::reg(8116), Kind::AlarmPoint},
    {"系统1状态压缩机状态", link::reg(8118), Kind::Enumeration, listed(kCompressorStates)},
    {"系统1状态系统吸气温度值2", link::reg(8119), Kind::SignedTenths},
    {"系统1状态系统EEV开度值2", link::reg(8120), Kind::UnsignedCount},
};

// Mirrors the table of system 1 row by row, with every bit and register address 32 higher: bit
// 8131 becomes 8163 and register 8120 becomes 8152. A row added to one system normally needs its
// partner here, and the expected counts then grow by two.
inline constexpr Row kRefrigerantSystem2[] = {
    {"系统2状态系统高压保护", link::bit(8133), Kind::AlarmPoint},
    {"系统2状态系统低压保护", link::bit(8134), Kind::AlarmPoint},
    {"系统2状态高压开关故障", link::bit(8135), Kind::AlarmPoint},
    {"系统2状态低压开关故障", link::bit(8136), Kind::AlarmPoint},
    {"系统2状态内管温探头故障", link::bit(8137), Kind::AlarmPoint},
    {"系统2状态排气温度探头故障", link::bit(8138), Kind::AlarmPoint},
    {"系统2状态系统变频驱动故障", link::bit(8139), Kind::AlarmPoint},
    {"系统2状态系统变频驱动通讯故障", link::bit(8140), Kind::AlarmPoint},
    {"系统2状态系统压力传感器故障", link::bit(8141), Kind::AlarmPoint},
    {"系统2状态系统吸气温感故障", link::bit(8142), Kind::AlarmPoint},
    {"系统2状态排气过热度低告警", link::bit(8144), Kind::AlarmPoint},
    {"系统2状态排气高温保护（锁定）", link::bit(8145), Kind::AlarmPoint},
    {"系统2状态盘管冻结报警", link::bit(8150), Kind::AlarmPoint},
    {"系统2状态冷媒泄漏/不足报警", link::bit(8152), Kind::AlarmPoint},
    {"系统2状态压缩机故障停机标识", link::bit(8161), Kind::AlarmPoint},
    {"系统2状态压缩机控制", link::bit(8163), Kind::TwoState, two("关闭", "开启")},
    {"系统2状态系统吸气温度值", link::reg(8133), Kind::SignedTenths},
    {"系统2状态系统EEV开度值", link::reg(8135), Kind::UnsignedCount},
    {"系统2状态压机运行频率", link::reg(8137), Kind::UnsignedCount},
    {"系统2状态吸气压力", link::reg(8139), Kind::SignedTenths},
    {"系统2状态压机运行时间", link::reg(8142), Kind::UnsignedCount},
    {"系统2状态压机变频器故障1", link::reg(8147), Kind::AlarmPoint},
    {"系统2状态压机变频器故障2", link::reg(8148), Kind::AlarmPoint},
    {"系统2状态压缩机状态", link::reg(8150), Kind::Enumeration, listed(kCompressorStates)},
    {"系统2状态系统吸气温度值2", link::reg(8151), Kind::SignedTenths},
    {"系统2状态系统EEV开度值2", link::reg(8152), Kind::UnsignedCount},
};

// Several names carry two meanings, one for rack units and one for water-cooled units that are not
// racks. The row has a single source and does not tell which applies; the reader has to know the
// type of unit. Bit 8501 and register 8503 are polled but have no row.
inline constexpr Row kOutdoorUnit1[] = {
    // clang-format off
    {"室外机1状态水流开关", link::bit(8502), Kind::TwoState, two("关闭", "开启")},
    {"室外机1状态外风机驱动1通讯故障", link::bit(8504), Kind::AlarmPoint},
    {"室外机1状态室外温度传感器故障", link::bit(8505), Kind::AlarmPoint},
    {"室外机1状态压力传感器故障", link::bit(8506), Kind::AlarmPoint},
    {"室外机1状态系统高压保护(锁定)", link::bit(8507), Kind::AlarmPoint},
    {"室外机1状态系统低压保护(锁定)", link::bit(8508), Kind::AlarmPoint},
    {"室外机1状态机架：液管温感故障/非机架（水冷）出水温度过高告警", link::bit(8509), Kind::AlarmPoint},
    {"室外机1状态机架:外管温温感1故障/非机架（水冷）出水温度过低告警", link::bit(8510), Kind::AlarmPoint},
    {"室外机1状态机架:外管网温感2故障/非机架（水冷）：冷却水低流量保护", link::bit(8511), Kind::AlarmPoint},
    {"室外机1状态外风机1故障", link::bit(8512), Kind::AlarmPoint},
    {"室外机1状态外风机2故障", link::bit(8513), Kind::AlarmPoint},
    {"室外机1状态机架：压缩机过流保护/非机架：进水温度传感器故障", link::bit(8514), Kind::AlarmPoint},
    {"室外机1状态出水温度传感器故障", link::bit(8515), Kind::AlarmPoint},
    {"室外机1状态非机架（水冷）：进水温度过高告警", link::bit(8517), Kind::AlarmPoint},
    {"室外机1状态非机架（水冷）：进水温度过低告警", link::bit(8518), Kind::AlarmPoint},
    {"室外机1状态非机架（水冷）：冷却水防冻保护", link::bit(8520), Kind::AlarmPoint},
    {"室外机1状态外机与扩展板通讯故障", link::bit(8524), Kind::AlarmPoint},
    {"室外机1状态喷淋水泵进口压力传感器故障", link::bit(8525), Kind::AlarmPoint},
    {"室外机1状态喷淋水泵出口压力传感器故障", link::bit(8526), Kind::AlarmPoint},
    {"室外机1状态喷淋水泵故障", link::bit(8527), Kind::AlarmPoint},
    {"室外机1状态喷淋水泵进水压力过低告警", link::bit(8528), Kind::AlarmPoint},
    {"室外机1状态外风机驱动2通讯故障", link::bit(8529), Kind::AlarmPoint},
    {"室外机1状态与室内机通讯故障", link::bit(8532), Kind::AlarmPoint},
    {"室外机1状态出水水温", link::reg(8501), Kind::SignedTenths},
    {"室外机1状态外风机转速", link::reg(8502), Kind::UnsignedCount},
    {"室外机1状态进水水温", link::reg(8504), Kind::SignedTenths},
    {"室外机1状态冷凝压力", link::reg(8505), Kind::SignedTenths},
    {"室外机1状态比例水阀开度", link::reg(8506), Kind::UnsignedCount},
    {"室外机1状态外风机累计运行时间", link::reg(8507), Kind::UnsignedCount},
    // clang-format on
};

// Follows the table of outdoor unit 1 row by row, but with two different shifts: bits are 32
// higher and registers only 8 higher. The water flow switch moves from bit 8502 to 8534, while the
// fan speed moves from register 8502 to 8510. Applying the bit shift to a register gives an
// address no block polls.
inline constexpr Row kOutdoorUnit2[] = {
    // clang-format off
    {"室外机2状态水流开关", link::bit(8534), Kind::TwoState, two("关闭", "开启")},
    {"室外机2状态外风机驱动1通讯故障", link::bit(8536), Kind::AlarmPoint},
    {"室外机2状态室外温度传感器故障", link::bit(8537), Kind::AlarmPoint},
    {"室外机2状态压力传感器故障", link::bit(8538), Kind::AlarmPoint},
    {"室外机2状态系统高压保护(锁定)", link::bit(8539), Kind::AlarmPoint},
    {"室外机2状态系统低压保护(锁定)", link::bit(8540), Kind::AlarmPoint},
    {"室外机2状态机架：液管温感故障/非机架（水冷）出水温度过高告警", link::bit(8541), Kind::AlarmPoint},
    {"室外机2状态机架:外管温温感1故障/非机架（水冷）出水温度过低告警", link::bit(8542), Kind::AlarmPoint},
    {"室外机2状态机架:外管网温感2故障/非机架（水冷）：冷却水低流量保护", link::bit(8543), Kind::AlarmPoint},
    {"室外机2状态外风机1故障", link::bit(8544), Kind::AlarmPoint},
    {"室外机2状态外风机2故障", link::bit(8545), Kind::AlarmPoint},
    {"室外机2状态机架：压缩机过流保护/非机架：进水温度传感器故障", link::bit(8546), Kind::AlarmPoint},
    {"室外机2状态出水温度传感器故障", link::bit(8547), Kind::AlarmPoint},
    {"室外机2状态非机架（水冷）：进水温度过高告警", link::bit(8549), Kind::AlarmPoint},
    {"室外机2状态非机架（水冷）：进水温度过低告警", link::bit(8550), Kind::AlarmPoint},
    {"室外机2状态非机架（水冷）：冷却水防冻保护", link::bit(8552), Kind::AlarmPoint},
    {"室外机2状态外机与扩展板通讯故障", link::bit(8556), Kind::AlarmPoint},
    {"室外机2状态喷淋水泵进口压力传感器故障", link::bit(8557), Kind::AlarmPoint},
    {"室外机2状态喷淋水泵出口压力传感器故障", link::bit(8558), Kind::AlarmPoint},
    {"室外机2状态喷淋水泵故障", link::bit(8559), Kind::AlarmPoint},
    {"室外机2状态喷淋水泵进水压力过低告警", link::bit(8560), Kind::AlarmPoint},
    {"室外机2状态外风机驱动2通讯故障", link::bit(8561), Kind::AlarmPoint},
    {"室外机2状态与室内机通讯故障", link::bit(8564), Kind::AlarmPoint},
    {"室外机2状态出水水温", link::reg(8509), Kind::SignedTenths},
    {"室外机2状态外风机转速", link::reg(8510), Kind::UnsignedCount},
    {"室外机2状态进水水温", link::reg(8512), Kind::SignedTenths},
    {"室外机2状态冷凝压力", link::reg(8513), Kind::SignedTenths},
    {"室外机2状态比例水阀开度", link::reg(8514), Kind::UnsignedCount},
    {"室外机2状态外风机累计运行时间", link::reg(8515), Kind::UnsignedCount},
    // clang-format on
};

// These are the unit's settings, and three of them are also targets of the control signals: 3509
// for on/off, 3502 and 3504 for the set points. A set point of 25 is written as 250, and the rows
// for 3502 and 3504 read tenths, so both sides use the same scale; change them together. On/off is
// a register here, which is why TwoState cannot be limited to bits. In register 3510 the
// permitting text comes first, unlike the off-then-on order of 3509.
inline constexpr Row kParameterSet[] = {
    {"参数设定回风温度设定值", link::reg(3501), Kind::UnsignedTenths},
    {"参数设定出风温度设定值", link::reg(3502), Kind::UnsignedTenths},
    {"参数设定远程温度设定值", link::reg(3503), Kind::UnsignedTenths},
    {"参数设定设定湿度", link::reg(3504), Kind::UnsignedTenths},
    {"参数设定高温报警", link::reg(3505), Kind::UnsignedTenths},
    {"参数设定低温报警", link::reg(3506), Kind::UnsignedTenths},
    {"参数设定高湿报警", link::reg(3507), Kind::UnsignedTenths},
    {"参数设定低湿报警", link::reg(3508), Kind::UnsignedTenths},
    {"参数设定开/关机", link::reg(3509), Kind::TwoState, two("关机", "开机")},
    {"参数设定本地操作", link::reg(3510), Kind::TwoState, two("允许", "禁止")},
    {"参数设定启动延时", link::reg(3512), Kind::UnsignedCount},
    {"参数设定送风高温告警值", link::reg(3513), Kind::UnsignedTenths},
    {"参数设定送风低温告警值", link::reg(3514), Kind::UnsignedTenths},
};

// Both cabinets are in one table, thirteen rows each, the second after the first. Bits of cabinet
// 2 are 32 higher than those of cabinet 1, registers 16 higher: bit 8202 pairs with 8234, register
// 8205 with 8221. The last bit row of each cabinet, 8232 and 8264, is also the last bit of its
// polled block, so a higher address there needs a longer block first.
inline constexpr Row kPumpCabinets[] = {
    {"泵柜1状态泵柜环温传感器故障", link::bit(8202), Kind::AlarmPoint},
    {"泵柜1状态氟泵入口压力传感器故障", link::bit(8203), Kind::AlarmPoint},
    {"泵柜1状态氟泵出口压力传感器故障", link::bit(8204), Kind::AlarmPoint},
    {"泵柜1状态泵柜相序保护", link::bit(8205), Kind::AlarmPoint},
    {"泵柜1状态泵柜驱动器故障", link::bit(8206), Kind::AlarmPoint},
    {"泵柜1状态泵柜驱动器通讯故障", link::bit(8207), Kind::AlarmPoint},
    {"泵柜1状态氟泵高扬程锁定告警", link::bit(8211), Kind::AlarmPoint},
    {"泵柜1状态氟泵低扬程锁定告警", link::bit(8212), Kind::AlarmPoint},
    {"泵柜1状态氟泵过温锁定告警", link::bit(8213), Kind::AlarmPoint},
    {"泵柜1状态氟泵入口温度传感器故障", link::bit(8214), Kind::AlarmPoint},
    {"泵柜1状态与室内机通讯故障", link::bit(8232), Kind::AlarmPoint},
    {"泵柜1状态氟泵实际转速", link::reg(8205), Kind::UnsignedCount},
    {"泵柜1状态氟泵累计运行时间", link::reg(8206), Kind::UnsignedCount},
    {"泵柜2状态泵柜环温传感器故障", link::bit(8234), Kind::AlarmPoint},
    {"泵柜2状态氟泵入口压力传感器故障", link::bit(8235), Kind::AlarmPoint},
    {"泵柜2状态氟泵出口压力传感器故障", link::bit(8236), Kind::AlarmPoint},
    {"泵柜2状态泵柜相序保护", link::bit(8237), Kind::AlarmPoint},
    {"泵柜2状态泵柜驱动器故障", link::bit(8238), Kind::AlarmPoint},
    {"泵柜2状态泵柜驱动器通讯故障", link::bit(8239), Kind::AlarmPoint},
    {"泵柜2状态氟泵高扬程锁定告警", link::bit(8243), Kind::AlarmPoint},
    {"泵柜2状态氟泵低扬程锁定告警", link::bit(8244), Kind::AlarmPoint},
    {"泵柜2状态氟泵过温锁定告警", link::bit(8245), Kind::AlarmPoint},
    {"泵柜2状态氟泵入口温度传感器故障", link::bit(8246), Kind::AlarmPoint},
    {"泵柜2状态与室内机通讯故障", link::bit(8264), Kind::AlarmPoint},
    {"泵柜2状态氟泵实际转速", link::reg(8221), Kind::UnsignedCount},
    {"泵柜2状态氟泵累计运行时间", link::reg(8222), Kind::UnsignedCount},
};

// Sensor n has its temperature in register 6199 + 2n, its humidity in the register after it and
// its fault in bit 6200 + n. For sensor 3 that is registers 6205 and 6206 and bit 6205. The
// readings of all eight sensors come first and the faults follow as a group, so a sensor's fault
// row does not stand beside its values.
inline constexpr Row kRemoteSensors[] = {
    {"远程送风（回风）温度1", link::reg(6201), Kind::SignedTenths},
    {"远程送风（回风）湿度1", link::reg(6202), Kind::SignedTenths},
    {"远程送风（回风）温度2", link::reg(6203), Kind::SignedTenths},
    {"远程送风（回风）湿度2", link::reg(6204), Kind::SignedTenths},
    {"远程送风（回风）温度3", link::reg(6205), Kind::SignedTenths},
    {"远程送风（回风）湿度3", link::reg(6206), Kind::SignedTenths},
    {"远程送风（回风）温度4", link::reg(6207), Kind::SignedTenths},
    {"远程送风（回风）湿度4", link::reg(6208), Kind::SignedTenths},
    {"远程送风（回风）温度5", link::reg(6209), Kind::SignedTenths},
    {"远程送风（回风）湿度5", link::reg(6210), Kind::SignedTenths},
    {"远程送风（回风）温度6", link::reg(6211), Kind::SignedTenths},
    {"远程送风（回风）湿度6", link::reg(6212), Kind::SignedTenths},
    {"远程送风（回风）温度7", link::reg(6213), Kind::SignedTenths},
    {"远程送风（回风）湿度7", link::reg(6214), Kind::SignedTenths},
    {"远程送风（回风）温度8", link::reg(6215), Kind::SignedTenths},
    {"远程送风（回风）湿度8", link::reg(6216), Kind::SignedTenths},
    {"远程温湿度传感器1故障", link::bit(6201), Kind::AlarmPoint},
    {"远程温湿度传感器2故障", link::bit(6202), Kind::AlarmPoint},
    {"远程温湿度传感器3故障", link::bit(6203), Kind::AlarmPoint},
    {"远程温湿度传感器4故障", link::bit(6204), Kind::AlarmPoint},
    {"远程温湿度传感器5故障", link::bit(6205), Kind::AlarmPoint},
    {"远程温湿度传感器6故障", link::bit(6206), Kind::AlarmPoint},
    {"远程温湿度传感器7故障", link::bit(6207), Kind::AlarmPoint},
    {"远程温湿度传感器8故障", link::bit(6208), Kind::AlarmPoint},
};

// The order of the two texts changes within the table: 4051 lists disabled before enabled, while
// 4052 to 4055 list allowed before forbidden. Copying a row between the two groups without
// swapping the texts turns its meaning round. Register 4056 is a plain number among the flags. All
// eight registers of the last polled block are published; 4058 ends at offset 550, just before the
// time stamp.
inline constexpr Row kControlFlags[] = {
    {"允许主机控制功能", link::reg(4051), Kind::TwoState, two("禁用", "启用")},
    {"加热允许标识", link::reg(4052), Kind::TwoState, two("允许", "禁止")},
    {"制冷允许标识", link::reg(4053), Kind::TwoState, two("允许", "禁止")},
    {"加湿允许标识", link::reg(4054), Kind::TwoState, two("允许", "禁止")},
    {"除湿允许标识", link::reg(4055), Kind::TwoState, two("允许", "禁止")},
    {"风机速度增加值", link::reg(4056), Kind::UnsignedCount},
    {"温湿度控制方式", link::reg(4057), Kind::TwoState, two("回风", "送风")},
    {"温度计算方式", link::reg(4058), Kind::TwoState, two("平均温度", "最高温度")},
};
// Gives tables of different lengths one common type, so that they can stand in one array. It only
// points at the rows and does not own them; the tables have static storage, so the pointers stay
// valid for the whole run.
struct Section {
  const Row* rows;
  std::size_t size;
};

// Taking the array by reference lets the compiler deduce N. The length thus follows the table, and
// a mere pointer, whose length would be unknown, is not accepted.
template <std::size_t N>
constexpr Section section(const Row (&rows)[N]) {
  return Section{rows, N};
}

inline constexpr Section kCatalogue[] = {
    section(kIndoorUnitBits),     section(kIndoorUnitRegisters), section(kRefrigerantSystem1),
    section(kRefrigerantSystem2), section(kOutdoorUnit1),        section(kOutdoorUnit2),
    section(kParameterSet),       section(kPumpCabinets),        section(kRemoteSensors),
    section(kControlFlags),
};

// Calls visit(row) for every row, in catalogue order.
template <typename Visit>
constexpr void for_each_row(Visit&& visit) {
  // Goes table by table and, within a table, from the first row to the last. The inner loop needs
  // an index because a Section holds a bare pointer and a size. Whatever visit returns is dropped,
  // so a visitor cannot end the walk early.
  for (const Section& part : kCatalogue)
    for (std::size_t i = 0; i < part.size; ++i) visit(part.rows[i]);
}

// Takes a plain function pointer, so the same walk serves the total, the alarm count and the check
// of every row. It has to stay constexpr, because its results are used in static_assert.
constexpr std::size_t count_rows(bool (*counted)(const Row&)) {
  std::size_t count = 0;
  for_each_row([&](const Row& row) { count += counted(row) ? 1 : 0; });
  return count;
}

// Accepts every row, so the total comes from the same walk as the other counts and can be compared
// with them directly.
constexpr bool any_row(const Row&) { return true; }
// Goes by kind and not by space: besides the alarm bits it takes in the alarm registers 8002,
// 8115, 8116, 8147 and 8148.
constexpr bool is_alarm_row(const Row& row) { return row.kind == Kind::AlarmPoint; }

// A row carries exactly the texts its kind uses; only kinds A and B read
// bits, and kind C reads the operating-mode word.
constexpr bool fits_its_kind(const Row& row) {
  const bool from_register = row.source.space == link::Space::Register;
  const Texts& t = row.texts;
  const bool two_texts = t.first && t.second && t.listed_count == 0;
  const bool no_texts = !t.first && !t.second && t.listed_count == 0;
  switch (row.kind) {
    case Kind::AlarmPoint: return no_texts;
    case Kind::TwoState: return two_texts;
    case Kind::RegisterTest:
      return two_texts && from_register && row.source.offset == link::reg(8001).offset;
    case Kind::Enumeration: return from_register && t.listed_count > 0 && !t.first && !t.second;
    default: return from_register && no_texts;
  }
}

inline constexpr std::size_t kRowCount = count_rows(any_row);
inline constexpr std::size_t kAlarmRowCount = count_rows(is_alarm_row);
// The sum of the tables in catalogue order: 64 + 38 + 26 + 26 + 29 + 29 + 13 + 26 + 24 + 8. Update
// the number only together with an intended change of rows; otherwise a failure here points to a
// row lost or doubled in an edit.
static_assert(kRowCount == 283);
// Made up of 57 + 1 for the indoor unit, 17 for each refrigerant system, 22 for each outdoor unit,
// 22 for the pump cabinets and 8 for the remote sensors. Changing a row's kind to or from
// AlarmPoint moves this number while the total stays the same.
static_assert(kAlarmRowCount == 166);
// Equality with the total means that no row fails the check. The compiler reports only that the
// counts differ, not which row is at fault, so look first at the rows last edited.
static_assert(count_rows(fits_its_kind) == kRowCount);

}  // namespace kivrel::snapshot
