#pragma once
// The Modbus TCP view for a building management system (--modbus-server):
// each unit under its device id as the Modbus unit id, with the bits and
// registers of its last completed cycle at the unit's own addresses and the
// controller's status registers beside them. A write, where writes are
// allowed, is the command by name it stands for, carried out on the unit's
// line as a command from the control socket is; the reply waits for its
// outcome. A thread listens and each connection has one of its own, so the
// pollers never wait for a client.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/listen_address.h"
#include "controller/modbus_view/unit_blocks.h"
#include "controller/modbus_view/view_answers.h"
#include "controller/outputs/status_board.h"
#include "controller/poller/command_queue.h"

namespace controller::modbus_view {

struct ViewSettings {
  ListenAddress address;
  bool writes = false;  // --modbus-server-writes
};

class ModbusView {
 public:
  using Clock = std::function<LocalTime()>;
  // Listens at once; throws StartupError when the address cannot be bound.
  ModbusView(const ViewSettings& settings, const UnitBlocks& blocks, const StatusBoard& board,
             CommandRouter& commands, Clock clock);
  // Closes every connection; a command under way is left to its line.
  ~ModbusView();
  ModbusView(const ModbusView&) = delete;
  ModbusView& operator=(const ModbusView&) = delete;

  // HOST:PORT it listens at.
  std::string where() const;

 private:
  struct Connection {
    int socket = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Listen();
  void Accept();
  void Serve(Connection& connection);
  void Answer(modbus_t* context, const std::uint8_t* query, int length, ReplySpace& space);
  UnitState StateOf(unsigned device_id) const;
  Exception Perform(unsigned device_id, std::vector<NamedCommand> commands);
  void ReapFinished();

  const ViewSettings settings_;
  const UnitBlocks& blocks_;
  const StatusBoard& board_;
  CommandRouter& commands_;
  const Clock clock_;
  int port_ = 0;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd that ends the listening thread
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<Connection> connections_;
  std::thread thread_;
};

}  // namespace controller::modbus_view
