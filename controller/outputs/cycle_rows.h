#pragma once
// What one unit produced for the history during one cycle, committed as one
// transaction when the cycle ends.

#include <string>
#include <vector>

namespace controller {

struct BlockRow {
  std::string time;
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

  bool empty() const {
    return blocks.empty() && alarms.empty() && analog.empty() && communication.empty() &&
           commands.empty();
  }
  void clear() {
    blocks.clear();
    alarms.clear();
    analog.clear();
    communication.clear();
    commands.clear();
  }
};

}  // namespace controller
