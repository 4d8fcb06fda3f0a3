// orvel-edge: sets a drone up for the Orvel platform (autopilot, enrolment, camera, logs,
// commands) and runs the agent from its settings.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "frontend/commands.h"

int main(int argc, char** argv) {
  using namespace orvel::frontend;
  const std::vector<std::string> args(argv + 1, argv + argc);
  SystemdService service;
  Context ctx;
  ctx.service = &service;
  ctx.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // Other device trees than /sys and /dev: for tests with a fake tree, and for systems that
  // mount them elsewhere.
  if (const char* sysfs = std::getenv("ORVEL_EDGE_SYSFS"); sysfs && *sysfs)
    ctx.system.sysfs = sysfs;
  if (const char* dev = std::getenv("ORVEL_EDGE_DEV"); dev && *dev) ctx.system.dev = dev;
  const char* term = std::getenv("TERM");
  ctx.color = ::isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr && term != nullptr &&
              std::strcmp(term, "dumb") != 0;
  try {
    const int status = run_cli(args, ctx);
    std::fflush(stdout);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvel-edge: %s\n", e.what());
    return EXIT_FAILED;
  }
}
