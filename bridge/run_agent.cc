#include "bridge/run_agent.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "bridge/bridge.h"
#include "support/http.h"
#include "support/log.h"

namespace orvel::bridge {

int run_agent(const BridgeConfig::Lookup& lookup,
              const std::function<void(BridgeConfig&)>& complete) {
  try {
    BridgeConfig config = BridgeConfig::from_env(lookup);
    if (complete) complete(config);
    set_mavlink20_default();
    // Only the platform's HTTP interface needs libcurl; without it the TLS libraries stay
    // untouched, which keeps a telemetry-only agent small.
    if (!config.server.empty()) http_global_init();
    Bridge agent(std::move(config));
    try {
      agent.run();
    } catch (const std::exception& e) {
      // Worker threads (a log upload may take minutes) must not keep a failed agent alive:
      // end here, without taking the modules down one by one.
      Logger("bridge").error("Stopped by an error: %s", e.what());
      std::_Exit(2);
    }
  } catch (const FatalConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    // Anything else that ends the loop or start-up: report it and let the supervisor restart us.
    Logger("bridge").error("Stopped by an error: %s", e.what());
    return 2;
  }
}

}  // namespace orvel::bridge
