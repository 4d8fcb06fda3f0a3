// orvel-edge detect: finds the autopilot on the serial ports and UDP, and can save it.
#include <string>

#include "bridge/config.h"
#include "detect/detect.h"
#include "frontend/commands.h"
#include "frontend/settings.h"
#include "support/json.h"

namespace orvel::frontend {

namespace {

// Printed to standard error whenever nothing is found, even with --json.
constexpr const char* kNothingFound =
    "No autopilot found. Check:\n"
    "  - the flight controller is powered and its cable is plugged in;\n"
    "  - this user may open serial ports (on Debian: group dialout; log in again after\n"
    "    'sudo usermod -aG dialout $USER');\n"
    "  - the board's serial console does not hold the UART (disable it, e.g. with\n"
    "    raspi-config on a Raspberry Pi);\n"
    "  - no other program holds or probes the port (a running orvel-edge service, a ground\n"
    "    station, ModemManager, mavlink-router);\n"
    "  - the autopilot sends MAVLink on that port, at 921600, 115200 or 57600 baud (PX4:\n"
    "    MAV_x_CONFIG and SER_TELx_BAUD; ArduPilot: SERIALx_PROTOCOL and SERIALx_BAUD);\n"
    "  - a simulator or router sends MAVLink to UDP port 14540 or 14550 of this computer.\n";

bool is_udp(const std::string& endpoint) {
  // Endpoints starting with "udp" are network ones; every other endpoint is treated as a serial
  // device path.
  return endpoint.starts_with("udp");
}

int run(Context& ctx, const Args& args) {
  if (!args.positional.empty()) throw UsageError("detect takes no arguments");
  // Probes speak MAVLink 2, like the agent.
  bridge::set_mavlink20_default();
  detect::DetectEnv env;
  env.paths = ctx.system;
  // --verbose lowers the log threshold to Debug so each probe's steps are shown.
  env.log_threshold = args.has("--verbose") ? Level::Debug : Level::Info;
  detect::Detector detector(env);
  // Only the first autopilot found is returned; UDP is tried unless --no-udp is given.
  const auto found = detector.detect(!args.has("--no-udp"));
  if (!found) {
    // With --json, standard output still gets one JSON document ("null"), and exit status 3 tells
    // "not found" apart from a failure (1).
    if (args.has("--json")) std::fputs("null\n", ctx.out);
    std::fputs(kNothingFound, ctx.err);
    return EXIT_NOT_FOUND;
  }
  if (args.has("--json")) {
    std::fprintf(ctx.out, "%s\n",
                 to_json(Json::object({{"endpoint", found->endpoint},
                                       {"baud", found->baud},
                                       {"sysid", found->sysid},
                                       {"name", found->name}}))
                     .c_str());
  } else {
    std::fprintf(ctx.out, "%s\n", ctx.good(found->describe()).c_str());
  }
  // Without --save, nothing is written and the service is left alone.
  if (!args.has("--save")) return EXIT_OK;

  std::vector<std::pair<std::string, std::string>> values;
  if (is_udp(found->endpoint)) {
    // A UDP endpoint is saved without EDGE_BAUD, since a baud rate applies only to a serial port.
    values.emplace_back("EDGE_AUTOPILOT", found->endpoint);
  } else {
    // A USB adapter's /dev/ttyACMn name changes with the plugging order; its by-id name does not.
    values.emplace_back("EDGE_AUTOPILOT",
                        detect::stable_name(found->endpoint, ctx.system).value_or(found->endpoint));
    values.emplace_back("EDGE_BAUD", std::to_string(found->baud));
  }
  try {
    // The settings are read only after detection, so a missing or broken settings file never
    // blocks a plain detect.
    Settings settings = Settings::load(ctx.settings_path);
    settings.set_all(values);
    settings.save();
  } catch (const SettingsError& e) {
    // Any error while loading, setting or saving becomes status 1, after the result has already
    // been printed.
    throw Failure(e.what());
  }
  for (const auto& [name, value] : values)
    std::fprintf(args.has("--json") ? ctx.err : ctx.out, "Saved %s=%s\n", name.c_str(),
                 value.c_str());
  // Standard output holds only the JSON document with --json.
  if (args.has("--json")) ctx.out = ctx.err;
  return after_change(ctx);
}

}  // namespace

const Command DETECT_COMMAND = {
    "detect",
    "find the autopilot on the serial ports and UDP",
    "Usage: orvel-edge detect [--no-udp] [--save] [--json] [--verbose]\n"
    "\n"
    "Tries the serial ports of flight controllers (USB, then the board's UARTs at 921600,\n"
    "57600 and 115200 baud), then listens on UDP ports 14540 and 14550, and prints the first\n"
    "autopilot that sends a HEARTBEAT. Takes about 2.5 s per port and speed tried.\n"
    "\n"
    "  --no-udp    do not listen on UDP\n"
    "  --save      write EDGE_AUTOPILOT (and EDGE_BAUD for a serial port) to the settings\n"
    "  --json      print {\"endpoint\", \"baud\", \"sysid\", \"name\"}, or null\n"
    "  --verbose   say what each probe did, on standard error\n"
    "  --no-restart  do not restart the service after --save\n"
    "\n"
    "Exit status 3 when no autopilot was found.\n",
    {"--no-udp", "--save", "--json", "--verbose", "--no-restart"},
    {},
    run,
};

}  // namespace orvel::frontend
