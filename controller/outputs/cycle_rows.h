#pragma once
// What one unit produced for the history during one cycle, committed as one
// transaction when the cycle ends.

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>
#include <vector>

namespace controller {

struct BlockRow {
  boost::posix_time::ptime time;
  int data_id = -1;  // the code the block was last handed over under; -1: none
  unsigned device_id = 0;
  std::string bytes;
};

struct AlarmRow {
  std::string time;
  unsigned device_id = 0;
  std::string id;
  std::string alarm_id;
  std::string name;
  std::string text;
  int level = 0;
  unsigned seq = 0;  // the alarm's running number
  bool raised = false;
};

struct AnalogRow {
  std::string time;
  unsigned device_id = 0;
  std::string alarm_id;
  std::string name;
  double value = 0;
  bool report = false;  // an analog report, else a checked value
};

struct CommunicationRow {
  std::string time;
  unsigned device_id = 0;
  bool online = false;
  std::string reason;
};

struct CommandRow {
  std::string time;
  unsigned device_id = 0;
  std::string command;
  std::string outcome;
  bool acknowledged = false;
};

struct CycleRows {
  std::vector<BlockRow> blocks;
  std::vector<AlarmRow> alarms;
  std::vector<AnalogRow> analog;
  std::vector<CommunicationRow> communication;
  std::vector<CommandRow> commands;

  // A new block row, in the storage of one cleared before when there is one.
  BlockRow& NewBlock() {
    if (spare_blocks_.empty()) return blocks.emplace_back();
    blocks.push_back(std::move(spare_blocks_.back()));
    spare_blocks_.pop_back();
    return blocks.back();
  }

  bool empty() const {
    return blocks.empty() && alarms.empty() && analog.empty() && communication.empty() &&
           commands.empty();
  }
  void clear() {
    for (BlockRow& block : blocks) spare_blocks_.push_back(std::move(block));
    blocks.clear();
    alarms.clear();
    analog.clear();
    communication.clear();
    commands.clear();
  }

 private:
  std::vector<BlockRow> spare_blocks_;
};

}  // namespace controller
