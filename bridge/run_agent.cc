#include "bridge/run_agent.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "support/clock.h"
#include "support/http.h"
#include "support/log.h"
#include "support/service_notify.h"
#include "support/stop_signals.h"

namespace orvel::bridge {

int run_agent(const BridgeConfig::Lookup& lookup,
              const std::function<void(BridgeConfig&)>& complete) {
  // Before any thread starts, so that every thread sees the same dispositions; a stop asked
  // during start-up is kept and ends the loop before its first turn.
  StopSignals signals;
  // systemd's variables live in the process environment only, never in the settings file.
  ServiceNotifier service(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      static_cast<long>(::getpid()));
  try {
    BridgeConfig config = BridgeConfig::from_env(lookup);
    if (complete) complete(config);
    set_mavlink20_default();
    // Only the platform's HTTP interface needs libcurl; without it the TLS libraries stay
    // untouched, which keeps a telemetry-only agent small.
    if (!config.server.empty()) http_global_init();
    {
      Bridge agent(std::move(config));
      signals.set_wake([](void* bridge) { static_cast<Bridge*>(bridge)->wake(); }, &agent);
      const Clock& clock = SystemClock::instance();
      RunHooks hooks;
      hooks.ready = [&] { service.ready(); };
      hooks.turned = [&] { service.alive(clock.monotonic()); };
      hooks.stop = [&] { return signals.received() != 0; };
      agent.run(hooks);
      service.stopping();
      signals.set_wake(nullptr, nullptr);
      // Leaving this block stops the modules and closes the uplink (an MQTT DISCONNECT).
    }
    Logger("bridge").info("Stopped by %s", StopSignals::name(signals.received()));
    return 0;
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
