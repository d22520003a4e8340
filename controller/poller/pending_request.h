#pragma once
// The one request a device has issued and the line has yet to perform, with
// the device's poll_state_ when it issued it: the state its reply answers.

#include "controller/line/request.h"

namespace controller {

struct PendingRequest {
  Request request;
  int state = 0;
};

}  // namespace controller
