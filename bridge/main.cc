// orvel-edge-bridge: the agent's long-lived process. Configured by EDGE_* environment variables.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "bridge/bridge.h"
#include "bridge/config.h"
#include "support/http.h"

int main() {
  using namespace orvel;
  try {
    bridge::BridgeConfig config = bridge::BridgeConfig::from_env();
    bridge::set_mavlink20_default();
    // Only the platform's HTTP interface needs libcurl; without it the TLS libraries stay
    // untouched, which keeps a telemetry-only agent small.
    if (!config.server.empty()) http_global_init();
    bridge::Bridge agent(std::move(config));
    try {
      agent.run();
    } catch (const std::exception& e) {
      // Worker threads (a log upload may take minutes) must not keep a failed agent alive:
      // end here, without taking the modules down one by one.
      Logger("bridge").error("Stopped by an error: %s", e.what());
      std::_Exit(2);
    }
  } catch (const bridge::FatalConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    // Anything else that ends the loop or start-up: report it and let the supervisor restart us.
    Logger("bridge").error("Stopped by an error: %s", e.what());
    return 2;
  }
}
