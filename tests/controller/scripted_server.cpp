/*
 * Serves Modbus TCP on the loopback address from a background thread, using libmodbus to receive
 * and to reply. The constructor is already listening when it returns, so a program may connect at
 * once. The thread takes one client at a time, records each request, asks the script how to meet
 * it, and goes back to accepting when the connection ends. One mutex guards the record and the
 * register map, which the test's thread reads and changes too.
 */
#include "tests/controller/scripted_server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace controller_test {

namespace {

// Coils and holding registers exist for addresses 0 to 8999; discrete inputs and input registers
// have none.
constexpr int kAddresses = 9000;
// Bounds each wait, so a set stop_ or a passed deadline is noticed within about 20 ms on an idle
// connection.
constexpr int kPollMilliseconds = 20;

// Also true when the peer has hung up; the receive that follows then fails and ends the
// connection.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, kPollMilliseconds) > 0;
}

// Modbus sends the high byte first: 0x01 0x2C gives 300.
int word_at(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

}  // namespace

ScriptedServer::ScriptedServer(Script script, std::chrono::seconds lifetime, int port)
    : script_(std::move(script)), deadline_(std::chrono::steady_clock::now() + lifetime) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  // Allows binding to a given port that an earlier connection still holds in TIME_WAIT.
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  context_ = modbus_new_tcp("127.0.0.1", port_);
  map_ = modbus_mapping_new(kAddresses, 0, kAddresses, 0);
  // Comes last, since the thread uses the listener, the context and the map at once.
  thread_ = std::thread([this] { Serve(); });
}

// The thread must have ended before what it uses is freed.
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
  modbus_mapping_free(map_);
  modbus_free(context_);
  close(listener_);
}

std::vector<ServedRequest> ScriptedServer::requests() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The address is not checked; it must be from 0 to 8999.
void ScriptedServer::SetRegister(int address, std::uint16_t value) {
  const std::lock_guard<std::mutex> lock(mutex_);
  map_->tab_registers[address] = value;
}

void ScriptedServer::SetBit(int address, std::uint8_t value) {
  const std::lock_guard<std::mutex> lock(mutex_);
  map_->tab_bits[address] = value;
}

std::uint16_t ScriptedServer::Register(int address) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return map_->tab_registers[address];
}

void ScriptedServer::Serve() {
  while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
    if (!readable(listener_)) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ServeClient(client);
    close(client);
  }
}

void ScriptedServer::ServeClient(int client) {
  modbus_set_socket(context_, client);
  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  // The header is 7 bytes on TCP, so the unit id is byte 6, the function byte 7, the address bytes
  // 8 and 9, the count bytes 10 and 11.
  const int offset = modbus_get_header_length(context_);
  while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
    if (!readable(client)) continue;
    const int length = modbus_receive(context_, query);
    if (length <= 0) return;
    // Held through the script and the reply. A script may change the map it is given, but calling
    // requests() or SetRegister() on this server would deadlock.
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t index = requests_.size();
    requests_.push_back({query[offset - 1], query[offset], word_at(query + offset + 1),
                         word_at(query + offset + 3)});
    const Behaviour behaviour = script_ ? script_(index, *map_) : Behaviour::Answer;
    // Returning makes Serve close the connection. Ignore matches no branch below, so the client
    // hears nothing but stays connected.
    if (behaviour == Behaviour::Drop) return;
    if (behaviour == Behaviour::Refuse)
      modbus_reply_exception(context_, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    else if (behaviour == Behaviour::Answer)
      modbus_reply(context_, query, length, map_);
  }
}

}  // namespace controller_test
