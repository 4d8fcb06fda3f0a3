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
    Bridge agent(std::move(config));
    signals.set_wake([](void* bridge) { static_cast<Bridge*>(bridge)->wake(); }, &agent);
    const Clock& clock = SystemClock::instance();
    RunHooks hooks;
    hooks.ready = [&] { service.ready(); };
    hooks.turned = [&] { service.alive(clock.monotonic()); };
    hooks.stop = [&] { return signals.received() != 0; };
    try {
      agent.run(hooks);
    } catch (const std::exception& e) {
      // Worker threads (a log upload may take minutes) must not keep a failed agent alive:
      // end here, without taking the modules down one by one.
      Logger("bridge").error("Stopped by an error: %s", e.what());
      std::_Exit(2);
    }
    // run() has stopped the modules (the camera's ffmpeg processes, the running command's last
    // answer) and closed the uplink. A log upload or fetch may still be under way on a worker
    // thread; waiting for it could take minutes, so the process ends here, as after an error.
    // What the workers write (the uploader's state file) is replaced atomically, so at most
    // that one upload is sent again after the next start.
    service.stopping();
    Logger("bridge").info("Stopped by %s", StopSignals::name(signals.received()));
    std::fflush(nullptr);
    std::_Exit(0);
  } catch (const FatalConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    // Anything else that ends start-up: report it and let the supervisor restart us.
    Logger("bridge").error("Stopped by an error: %s", e.what());
    return 2;
  }
}

}  // namespace orvel::bridge
