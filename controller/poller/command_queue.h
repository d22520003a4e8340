#pragma once
// Commands for the devices, performed by the line's poller between cycles:
// anyone (--ioctl, the control socket, MQTT) submits one and waits on the
// future of its result. A command never interrupts a read under way.

#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/line/line.h"

namespace controller {

struct Command {
  unsigned device_id = 0;
  int code = 0;
  std::string payload;  // the bytes handed to the device; none when empty
  std::string text;     // the command as the user gave it
  // Read the device's command result back afterwards (code 500).
  bool read_result = true;
  // A command by name that writes: the device issuing no write refused it.
  bool must_write = false;
};

// How one request the command issued went on the line.
struct RequestReport {
  Function function = Function::ReadCoils;
  int address = 0;
  int count = 0;
  Outcome outcome = Outcome::Failed;
  std::string reason;  // empty when answered
  // An answered write: the word the device looks for in the reply (the value
  // written, or the count of several registers) and the word the unit sent.
  int wanted = -1;
  int answered = -1;
};

struct CommandResult {
  bool sent = false;
  std::string not_sent;  // why it was not handed to the device
  int result = 0;        // what DeviceIoControl returned
  std::string out;       // the out bytes the device gave
  std::vector<RequestReport> requests;
  std::optional<int> command_result;  // code 500's answer afterwards
  std::string outcome;                // one line saying how it went
  bool acknowledged = false;          // the outcome is a success
};

class CommandQueue {
 public:
  struct Entry {
    Command command;
    std::promise<CommandResult> promise;
  };

  // The queue of the line that polls these units.
  explicit CommandQueue(std::vector<unsigned> device_ids);

  bool Serves(unsigned device_id) const;
  // The units served from now on, by a poller that takes the queue anew
  // when there are any: the commands waiting for the others are answered
  // not sent.
  void Serve(std::vector<unsigned> device_ids);
  std::future<CommandResult> Submit(Command command);
  // The oldest command waiting for the unit.
  std::optional<Entry> Take(unsigned device_id);
  // Answers every waiting and every later command: not sent, for the reason.
  void Close(const std::string& reason);

 private:
  mutable std::mutex mutex_;  // over what follows
  std::vector<unsigned> device_ids_;
  std::deque<Entry> waiting_;
  std::optional<std::string> closed_;
};

// Finds the queue of the unit a command is for. A queue removed is no
// longer handed commands once Remove has returned.
class CommandRouter {
 public:
  void Add(CommandQueue& queue);
  void Remove(const CommandQueue& queue);
  std::future<CommandResult> Submit(Command command);

 private:
  std::mutex mutex_;
  std::vector<CommandQueue*> queues_;
};

// A result for a command that was not handed to the device.
CommandResult not_sent(const std::string& reason);

}  // namespace controller
