#pragma once
// A Modbus TCP unit on 127.0.0.1 for the controller's tests: answers from a
// register map, records every request it receives, and misbehaves on the
// requests a script names. It stops by itself after a deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace controller_test {

struct ServedRequest {
  int unit_id;
  int function;
  int address;
  int count;  // bits or registers; for function 6 the value written
  bool operator==(const ServedRequest& other) const {
    return unit_id == other.unit_id && function == other.function && address == other.address &&
           count == other.count;
  }
};

enum class Behaviour { Answer, Refuse, Ignore, Drop };

class ScriptedServer {
 public:
  // Decides how the request with the given running index (from 0) is met;
  // may change the values served before the answer.
  using Script = std::function<Behaviour(std::size_t index, modbus_mapping_t& map)>;

  // Listens on the given port of 127.0.0.1, or on a free one for port 0.
  explicit ScriptedServer(Script script = {},
                          std::chrono::seconds lifetime = std::chrono::seconds(30), int port = 0);
  ~ScriptedServer();

  int port() const { return port_; }
  std::vector<ServedRequest> requests();
  // Values served; set before the program starts.
  void SetRegister(int address, std::uint16_t value);
  void SetBit(int address, std::uint8_t value);
  std::uint16_t Register(int address);

 private:
  void Serve();
  void ServeClient(int client);

  Script script_;
  std::chrono::steady_clock::time_point deadline_;
  int listener_ = -1;
  int port_ = 0;
  modbus_t* context_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  std::mutex mutex_;
  std::vector<ServedRequest> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace controller_test
