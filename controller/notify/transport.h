#pragma once
// How a group of events reaches a target, through libcurl: a signed JSON
// POST to a webhook, a message to an SMTP server.

#include <atomic>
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

class Transport {
 public:
  virtual ~Transport() = default;
  // Blocks for the network, at most some 40 s, and less once `stopping` is
  // set.
  virtual Outcome Send(const std::vector<QueuedEvent>& events) = 0;
};

// Reads the target's secret or password file; throws StartupError.
// `controller` names this machine in the messages.
std::unique_ptr<Transport> transport_for(const Target& target, const std::string& controller,
                                         const std::atomic<bool>& stopping);

// The header a webhook receiver checks: "sha256=" and the HMAC-SHA256 of
// the body in hex.
std::string signature_header_value(const std::string& secret, const std::string& body);

// Once, before any thread uses libcurl.
void initialise_curl();

}  // namespace controller::notify
