#pragma once
// A Modbus TCP connection through libmodbus. Its transaction ids keep
// requests and replies in step; after any failure the connection is closed
// and opened again for the next request, which also leaves behind a
// connection that hangs open with nobody answering.

#include <string>

#include "controller/command_line.h"
#include "controller/line/line.h"

typedef struct _modbus modbus_t;

namespace controller {

class ModbusLine : public Line {
 public:
  // Throws StartupError for a host name that does not resolve.
  explicit ModbusLine(const LineOptions& options);
  ~ModbusLine() override;
  ModbusLine(const ModbusLine&) = delete;
  ModbusLine& operator=(const ModbusLine&) = delete;

  void CheckSlave(int slave) const override;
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
  void Answer(Reply& reply);
  void Fail(Reply& reply);
  void Refuse(Reply& reply, const char* reason);
  std::string Reason(Failure failure, int error) const;

  std::string name_;
  modbus_t* context_ = nullptr;
  bool connected_ = false;
  double timeout_seconds_ = 0;
};

}  // namespace controller
