#pragma once
// One Modbus line (a serial port or a TCP connection) through libmodbus.

#include <cstdint>
#include <string>

#include "controller/command_line.h"
#include "controller/line/line.h"

typedef struct _modbus modbus_t;

namespace controller {

class ModbusLine : public Line {
 public:
  // Throws StartupError for settings libmodbus refuses and a host name that
  // does not resolve.
  ModbusLine(const LineOptions& options, int default_baud);
  ~ModbusLine() override;
  ModbusLine(const ModbusLine&) = delete;
  ModbusLine& operator=(const ModbusLine&) = delete;

  // Throws StartupError for a unit address the line cannot carry.
  void CheckSlave(int slave);

  const std::string& name() const override { return name_; }
  bool connected() const override { return connected_; }
  bool Connect(double timeout_seconds, std::string& why) override;
  void Close() override;
  // Addresses go on the wire exactly as given. Sends nothing and refuses a
  // request the Modbus frame or the device's buffers cannot hold.
  void Perform(const Request& request, int slave, double timeout_seconds, Reply& reply) override;

 private:
  void Read(const Request& request, Reply& reply);
  void Write(const Request& request, Reply& reply);
  void Answer(const Request& request, Reply& reply);
  void Fail(const Request& request, Reply& reply);
  void Refuse(Reply& reply, const char* reason);
  std::string Reason(Failure failure, int error) const;
  enum class Late { Taken, Other, None };
  Late TakeLateReply(const Request& request, Reply& reply);
  bool answers(const Request& request, const std::uint8_t* frame) const;
  bool WaitForQuiet(const Request& request);

  std::string name_;
  bool serial_ = false;
  modbus_t* context_ = nullptr;
  bool connected_ = false;
  double character_seconds_ = 0;  // serial lines only
  double timeout_seconds_ = 0;
  bool reply_owed_ = false;  // a time-out passed with no late reply heard
};

}  // namespace controller
