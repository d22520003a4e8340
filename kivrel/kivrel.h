#pragma once
// The air-conditioning unit's driver. It draws on link/ (register map, data
// block, control signals), snapshot/ and alarms/; its members are defined in
// the files beside this one: polling steps and write acknowledgements,
// control commands, value query, the snapshot rebuild and the alarm points.

#include <json/value.h>

#include <string>

#include "device/uni_data_device.h"
#include "host/velk_device.h"
#include "kivrel/commands.h"
#include "kivrel/link/data_block.h"
#include "kivrel/snapshot/reused_text.h"

inline constexpr int kKivrelDataCode = 5156;

extern template class UniDataDevice<Kivrel_Data_t, SPModbus, kKivrelDataCode>;

class Kivrel : public UniDataDevice<Kivrel_Data_t, SPModbus, kKivrelDataCode> {
 public:
  Kivrel();
  ~Kivrel() override;

  float Get_Value(unsigned int index, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& out_used) override;
  int InitSetting(const Json::Value& config) override;
  int RefreshStatus() override;
  int process_payload(tab_type state, unsigned int length) override;
  void RunCheckThreshold() override;
  void GenJsonData() override;
  // The snapshot brought up to date and written as the compact JSON text
  // that code 801 hands out, copied to `out` when it fits in out_len bytes;
  // returns the text's length.
  std::size_t CopySnapshotText(void* out, int out_len);

  int ctrl_result_ = -1;
  int ctrl_value_ = -1;

 private:
  int StorePollReply();
  // A reply to the last step after the cycle completed: a duplicate or a late one.
  bool IsReplyAfterCompletion() const;
  // Ends a write transaction: ctrl_result_ from the acknowledgement in reg_buf_.
  int Acknowledge(kivrel::Echo echo, int result_on_match);
  void RequestBlock(std::size_t index);

  kivrel::snapshot::ReusedText update_time_member_;

  // Set when the last step's reply completed the cycle, until the next one starts.
  bool cycle_completed_ = false;
};
