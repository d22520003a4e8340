#pragma once
// One Modbus line (a serial port or a TCP connection) through libmodbus. It
// performs a device's request synchronously and fills the device's reply
// buffers: bits into bit_buf_, words into reg_buf_; for a single write word 0
// is the value the unit echoed, for a multiple write word 0 is 16 and word 1
// the count echoed.

#include <string>

#include "controller/command_line.h"
#include "controller/pending_request.h"
#include "host/velk_device.h"

typedef struct _modbus modbus_t;

namespace controller {

enum class Outcome {
  Answered,
  Refused,  // the unit answered with a Modbus exception
  Failed,   // no usable answer: time-out, broken frame or lost connection
};

class ModbusLine {
 public:
  // Throws StartupError for settings libmodbus refuses.
  ModbusLine(const LineOptions& options, int default_baud);
  ~ModbusLine();
  ModbusLine(const ModbusLine&) = delete;
  ModbusLine& operator=(const ModbusLine&) = delete;

  const std::string& name() const { return name_; }
  // Throws StartupError for a unit address the line cannot carry.
  void CheckSlave(int slave);
  bool connected() const { return connected_; }
  // Opens the port or connection; on failure returns false and says why.
  bool Connect(double timeout_seconds, std::string& why);
  void Close();

  // Addresses go on the wire exactly as given. Performs nothing and returns
  // Failed for a request the Modbus frame or the device's buffers cannot hold.
  Outcome Perform(const PendingRequest& request, int slave, double timeout_seconds,
                  SPModbus& device);
  // Why the last request failed or was refused.
  std::string LastError() const { return last_error_; }

 private:
  Outcome Read(const PendingRequest& request, SPModbus& device);
  Outcome Write(const PendingRequest& request, SPModbus& device);
  Outcome Failure();

  std::string name_;
  bool serial_ = false;
  modbus_t* context_ = nullptr;
  bool connected_ = false;
  std::string last_error_;
};

}  // namespace controller
