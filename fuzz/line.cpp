// Replies through the controller's Modbus lines, Modbus TCP or RTU frames
// over TCP: a loopback server answers the line's one request with any bytes,
// as they come or with the request's transaction id, unit and function put
// in (for RTU its unit and function, and the CRC made right), and closes the
// connection. The request is any the device could issue, sendable or not.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "controller/line/open_line.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/loopback.h"
#include "fuzz/support/plugin_bench.h"
#include "modbus/crc16.h"

namespace {

struct Script {
  std::mutex lock;
  std::string reply;
  bool stamped = false;  // the request's header and function put into the reply
  bool rtu = false;
};

Script script;
int port = 0;

std::string reply_to(const std::string& request) {
  const std::lock_guard<std::mutex> hold(script.lock);
  std::string reply = script.reply;
  if (!script.stamped) return reply;
  if (script.rtu) {
    for (std::size_t i : {0, 1})  // unit, function
      if (i < reply.size() && i < request.size()) reply[i] = request[i];
    if (reply.size() >= 2) {
      auto* bytes = reinterpret_cast<std::uint8_t*>(reply.data());
      modbus::append_crc(bytes, reply.size() - 2);
    }
    return reply;
  }
  for (std::size_t i : {0, 1, 6, 7})  // transaction id, unit, function
    if (i < reply.size() && i < request.size()) reply[i] = request[i];
  return reply;
}

void answer(int client) {
  char request[512];
  pollfd entry{client, POLLIN, 0};
  if (::poll(&entry, 1, 2000) <= 0) return;
  const ssize_t got = ::read(client, request, sizeof request);
  if (got <= 0) return;
  const std::string reply = reply_to(std::string(request, static_cast<std::size_t>(got)));
  ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

void serve(int listener) {
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    fuzz::close_with_reset(client);
  }
}

constexpr controller::Function kFunctions[] = {
    controller::Function::ReadCoils, controller::Function::ReadHoldingRegisters,
    controller::Function::WriteSingleRegister, controller::Function::WriteMultipleRegisters};

controller::Request take_request(fuzz::FuzzInput& in) {
  controller::Request request;
  request.function = kFunctions[in.take<std::uint8_t>() % std::size(kFunctions)];
  request.address = in.take_bool() ? in.take<std::int32_t>() : in.take<std::uint16_t>();
  request.count = in.take_in(-2, 2100);
  request.sendable = (in.take<std::uint8_t>() & 0x0f) != 0;
  for (auto& word : request.words) word = static_cast<std::uint16_t>(request.count + 7);
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::prepare_process();
  std::thread(serve, fuzz::bound_loopback_socket(true, port)).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const controller::Request request = take_request(in);
  const int slave = in.take<std::uint8_t>();
  {
    const std::lock_guard<std::mutex> hold(script.lock);
    script.stamped = in.take_bool();
    script.rtu = in.take_bool();
    script.reply = in.take_rest();
  }
  controller::LineOptions options;
  options.tcp_host = "127.0.0.1";
  options.tcp_port = std::to_string(port);
  options.rtu_over_tcp = script.rtu;
  const auto opened = controller::open_line(options, 9600);
  controller::Line& line = *opened;
  // Thousands of short connections a second now and then lose a handshake on
  // loopback; the server is always there, so a connection is tried again.
  std::string why;
  for (int attempt = 0; !line.Connect(0.2, why); ++attempt) {
    if (attempt == 20) {
      std::fprintf(stderr, "cannot connect to the loopback server: %s\n", why.c_str());
      std::abort();
    }
  }
  controller::Reply reply;
  line.Perform(request, slave, 0.5, reply);
  return 0;
}
