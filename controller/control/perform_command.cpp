/*
 * Hands a command by name to the router, then blocks the calling thread on the future it gets
 * back, waking at short intervals so that a slow unit does not hold up a controller that is
 * stopping.
 */
#include "controller/control/perform_command.h"

#include <chrono>

namespace controller {

namespace {

// How often a waiting command looks whether the controller is stopping.
constexpr std::chrono::milliseconds kStopCheck{100};

}  // namespace

std::optional<CommandResult> perform_named_command(CommandRouter& commands, unsigned device_id,
                                                   NamedCommand named,
                                                   const std::atomic<bool>& stopping) {
  Command command;
  command.device_id = device_id;
  command.code = named.code;
  command.payload = std::move(named.payload);
  command.text = std::move(named.text);
  command.must_write = named.writes;
  std::future<CommandResult> pending = commands.Submit(std::move(command));
  // The flag is looked at only after a wait of kStopCheck ran out, so a result that is already
  // there is returned even while stopping. Giving up ends the wait, not the command: it was
  // submitted before, and an empty result does not tell whether it was carried out.
  while (pending.wait_for(kStopCheck) != std::future_status::ready)
    if (stopping) return std::nullopt;
  // get() also rethrows an exception stored in the future, so the caller may see one here.
  return pending.get();
}

}  // namespace controller
