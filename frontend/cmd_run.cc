// orvel-edge run: the agent with its settings from the settings file and the environment.
#include "bridge/run_agent.h"
#include "frontend/camera_config.h"
#include "frontend/commands.h"
#include "frontend/settings.h"

namespace orvel::frontend {

namespace {

int run(Context& ctx, const Args& args) {
  if (!args.positional.empty()) throw UsageError("run takes no arguments");
  Settings settings;
  try {
    // A missing file is no error: the environment alone may configure the agent.
    settings = Settings::load(ctx.settings_path);
  } catch (const SettingsError& e) {
    throw Failure(e.what());
  }
  // A variable of the process environment wins over the file.
  const bridge::BridgeConfig::Lookup lookup = [&](const char* name) {
    if (auto v = ctx.getenv(name)) return v;
    return settings.get(name);
  };
  return bridge::run_agent(
      lookup, [&](bridge::BridgeConfig& config) { config.camera = camera_object(lookup); });
}

}  // namespace

const Command RUN_COMMAND = {
    "run",
    "run the agent with the settings",
    "Usage: orvel-edge run\n"
    "\n"
    "Runs the agent (as orvel-edge-bridge does) with its settings read from the settings file.\n"
    "An EDGE_* variable set in the environment wins over the file. Runs until stopped; this is\n"
    "what the orvel-edge service starts.\n",
    {},
    {},
    run,
};

}  // namespace orvel::frontend
