#pragma once
// What the controller's text targets share: a quiet process in a private
// working directory, and the one kind of refusal the controller's readers
// may raise.

#include "controller/startup_error.h"
#include "fuzz/support/plugin_bench.h"

namespace fuzz {

// Runs `read`; a StartupError is the controller refusing the input (the
// program reports it on one line). Anything else escapes as a finding.
template <class Read>
void expect_refusal_or_success(Read&& read) {
  try {
    read();
  } catch (const controller::StartupError&) {
  }
}

}  // namespace fuzz
