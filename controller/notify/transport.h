#pragma once
// How a group of events reaches a target, through libcurl: a signed JSON
// POST to a webhook, a message to an SMTP server.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controller/notify/messages.h"
#include "controller/notify/targets.h"

namespace controller::notify {

struct Outcome {
  bool delivered = false;
  std::string problem;  // why not, for the log
};

// When transfers give up: none at first, and soon once the controller
// stops. Any thread.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  void Set(Clock::time_point at) { at_ = at.time_since_epoch().count(); }
  bool Passed() const {
    const auto at = at_.load();
    return at != 0 && Clock::now().time_since_epoch().count() > at;
  }

 private:
  std::atomic<Clock::rep> at_{0};
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Blocks for the network, at most some 40 s, and no longer than the
  // deadline.
  virtual Outcome Send(const std::vector<QueuedEvent>& events) = 0;
};

// Reads the target's secret or password file; throws StartupError.
// `controller` names this machine in the messages.
std::unique_ptr<Transport> transport_for(const Target& target, const std::string& controller,
                                         const Deadline& give_up);

// The header a webhook receiver checks: "sha256=" and the HMAC-SHA256 of
// the body in hex.
std::string signature_header_value(const std::string& secret, const std::string& body);

// Once, before any thread uses libcurl.
void initialise_curl();

}  // namespace controller::notify
