#pragma once
// The agent's whole life as a program: settings, start-up, the loop, and the exit status. Shared
// by orvel-edge-bridge (settings from the environment) and `orvel-edge run` (settings file and
// environment).

#include <functional>

#include "bridge/config.h"

namespace orvel::bridge {

// Builds the configuration from `lookup`, lets `complete` fill what the lookup does not carry
// (it may throw FatalConfigError), and runs the agent. Returns only when start-up fails: 1 for
// a fatal configuration error (its message on standard error), 2 for anything else (logged),
// so the supervisor restarts us. A failure of the running loop is logged and ends the process
// at once with status 2, whatever its worker threads are doing.
int run_agent(const BridgeConfig::Lookup& lookup,
              const std::function<void(BridgeConfig&)>& complete = nullptr);

}  // namespace orvel::bridge
