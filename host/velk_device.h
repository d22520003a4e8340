#pragma once
// The host framework's device classes, as a device plug-in builds against
// them. The out-of-line members live in the host runtime (host/runtime/),
// which is linked into the programs that load plug-ins and exported from
// them; a plug-in compiles only the inline members below.
//
// The order of the virtual operations in each class is part of the contract
// with plug-ins: it fixes the layout of every device's virtual table.

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The framework lives in the host program; plug-ins, built with hidden
// visibility, must still see its classes and functions.
#define HOST_API __attribute__((visibility("default")))

class VelkController;
class VelkVDevice;

namespace host {
class Services;
}

// Local date and time of day in the 7-byte form that data blocks carry.
#pragma pack(push, 1)
struct TTime {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(TTime) == 7);

HOST_API TTime get_ttime(boost::posix_time::ptime time);

// One result of a threshold check made during a polling cycle, kept until the
// cycle's batch check.
struct rule_value {
  enum class Kind : std::uint8_t { Analog, Boolean };
  Kind kind = Kind::Boolean;
  int level = 0;
  std::string id;
  std::string alarm_id;
  std::string name;
  std::string text;
  bool state = false;
  unsigned short seq = 0;
  float value = 0.0f;
};

enum class EnumParity : std::uint8_t { None, Odd, Even };

// The root interface every device offers the host.
class HOST_API VDeviceInterface {
 public:
  virtual float Get_Value(unsigned int index, const std::string& name) const;
  virtual bool LoadFromCache(const std::string& bytes);
  virtual bool LoadFromCache(const unsigned char* block, int length);
  virtual unsigned int DataId() const;
  virtual const std::string& DeviceType() const;
  virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                              int& out_used);
  virtual void RoundDone();
  virtual bool UseControllerDb();
  virtual ~VDeviceInterface();

  std::uint32_t device_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};

// A device the host supervises: identity, settings, alarm checks and the
// hand-over of data.
class HOST_API VelkVDevice : public VDeviceInterface {
 public:
  // Analog-report settings of one alarm id, and its last report.
  struct BAOSetting {
    bool abs_enabled = false;
    float abs_delta = 0.0f;
    bool pct_enabled = false;
    float pct_delta = 0.0f;
    bool period_enabled = false;
    float period_minutes = 0.0f;
    std::uint32_t last_time = 0;
    float last_value = 0.0f;
  };

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& out_used) override;
  ~VelkVDevice() override;

  virtual int Reset();
  virtual bool InitV(VelkVDevice* parent, unsigned int data_id, const Json::Value& config);
  virtual bool Init(std::weak_ptr<VelkController> controller, unsigned int data_id,
                    const Json::Value& config);
  virtual int InitSetting(const Json::Value& config);
  virtual bool IsSupportDevice(const std::string& type) const;
  virtual std::shared_ptr<VelkVDevice> GetChildVDevice(unsigned int index);
  virtual std::vector<std::shared_ptr<VelkVDevice>> GetAllChildVDevices();
  virtual bool SendSP(int code, const unsigned char* data, unsigned int length, bool urgent);
  virtual bool SendDelayData(int delay);
  virtual bool SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual float Get_SP_Value(unsigned int index, const std::string& name);

  // Threshold checks: each appends its result to rule_values_.
  bool CheckThreshold(const std::string& alarm_id, const std::string& name, const float& value,
                      int count);
  bool CheckThresholdBool(int level, const std::string& id, const std::string& alarm_id,
                          const std::string& name, const std::string& text, bool state,
                          unsigned short seq);
  bool CheckAOReport(const std::string& alarm_id, float value);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& values);
  // Empties rule_values_. The storage of the records and of their long texts
  // goes back to the thread for the checks of the next device's cycle, which
  // then write their records without allocating.
  void ClearRuleValues();
  bool SaveDeviceHistory(const unsigned char* data, unsigned int length);

  // The host's local time of day, at one-second resolution.
  boost::posix_time::ptime LocalTime() const;

  // The outside world this device reaches through the host; a device without
  // its own uses the process-wide default services.
  void AttachServices(host::Services* services);
  host::Services& services() const;

  unsigned short seq_no_ = 1;
  boost::posix_time::ptime last_update_;
  bool data_ready_ = false;
  std::vector<rule_value> rule_values_;
  bool alarm_flag_ = false;
  std::map<std::string, int> level_map_;
  std::map<std::string, float> value_map_;
  std::map<std::string, BAOSetting> ao_setting_map_;

 private:
  // A new record at the end of rule_values_, written into the storage that
  // the records of the thread's last cycle left.
  rule_value& NextRuleValue(const std::string& id, const std::string& alarm_id,
                            const std::string& name, const std::string& text);

  host::Services* services_ = nullptr;
  VelkVDevice* parent_ = nullptr;
  std::weak_ptr<VelkController> controller_;
};

// A device on a serial line.
class HOST_API VelkSPDevice : public VelkVDevice {
 public:
  int Reset() override;
  bool Init(std::weak_ptr<VelkController> controller, unsigned int data_id,
            const Json::Value& config) override;
  ~VelkSPDevice() override;

  virtual int RefreshStatus();
  virtual int process(unsigned char* data, unsigned int length);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
  virtual bool OpenPort();
  virtual void ClosePort();

  bool processing_ = false;
};

// A Modbus master device on a serial line. Requests return at once; each
// reply arrives later through process_payload, with the read bits in bit_buf_
// (one byte per bit) or the words in reg_buf_, and a failed request through
// on_error.
class HOST_API SPModbus : public VelkSPDevice {
 public:
  using tab_type = int;

  static constexpr std::size_t kMaxBits = 2000;
  static constexpr std::size_t kMaxRegisters = 125;
  // The most registers one write-multiple request carries.
  static constexpr std::size_t kMaxWriteRegisters = 123;

  int process(unsigned char* data, unsigned int length) override;
  int InitSetting(const Json::Value& config) override;
  ~SPModbus() override;

  virtual int process_payload(tab_type state, unsigned int length) = 0;
  virtual int on_error();

  int modbus_read_bits(int address, int count);
  int modbus_read_registers(int address, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* words);

  tab_type poll_state_ = 0;
  unsigned char bit_buf_[kMaxBits] = {};
  unsigned short reg_buf_[kMaxRegisters] = {};
  std::uint32_t baud_rate_ = 9600;
  bool link_option_ = false;
};

// Factories that plug-ins hand to the host.
class HOST_API Provider {
 public:
  virtual ~Provider() {}
};

class HOST_API VelkSPDeviceProvider : public Provider {
 public:
  ~VelkSPDeviceProvider() override {}
  virtual VelkSPDevice* create() const = 0;
};

// Entry point every plug-in exports: the providers it offers.
extern "C" HOST_API std::vector<std::shared_ptr<Provider>> get_providers();
