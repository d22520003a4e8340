#include "controller/line/open_line.h"

#include "controller/line/byte_stream.h"
#include "controller/line/modbus_line.h"
#include "controller/line/rtu_line.h"
#include "controller/startup_error.h"
#include "controller/unit_config.h"

namespace controller {

std::unique_ptr<Line> open_line(const LineOptions& options, int default_baud) {
  const std::string name = line_name(options);
  if (options.rtu_device.empty() && !options.rtu_over_tcp)
    return std::make_unique<ModbusLine>(options);
  const int baud = options.baud.value_or(default_baud);
  if (baud <= 0) throw StartupError("line " + name + ": no line speed");
  const modbus::CharacterFormat format{baud, options.data_bits, options.parity, options.stop_bits};
  if (options.rtu_over_tcp) {
    check_resolves(options.tcp_host, options.tcp_port, name);
    return std::make_unique<RtuLine>(name, tcp_stream(options.tcp_host, options.tcp_port), format);
  }
  return std::make_unique<RtuLine>(name, serial_stream(options, baud), format);
}

}  // namespace controller
