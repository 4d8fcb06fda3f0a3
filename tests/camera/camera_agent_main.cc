// orvel-edge-camera-agent: the agent as the command-line front end runs it with a camera: the
// configuration from the environment, as orvel-edge-bridge reads it, and the camera settings
// (a JSON object) from the first argument. For the end-to-end tests.

#include <cstdio>
#include <exception>

#include "bridge/bridge.h"
#include "bridge/config.h"
#include "support/http.h"
#include "support/json.h"

int main(int argc, char** argv) {
  using namespace orvel;
  try {
    bridge::BridgeConfig config = bridge::BridgeConfig::from_env();
    bridge::set_mavlink20_default();
    if (argc > 1) config.camera = parse_json_or_throw(argv[1]);
    if (!config.server.empty()) http_global_init();
    bridge::Bridge agent(std::move(config));
    agent.run();
  } catch (const bridge::FatalConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    Logger("bridge").error("Stopped by an error: %s", e.what());
    return 2;
  }
}
