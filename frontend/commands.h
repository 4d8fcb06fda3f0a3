#pragma once
// The subcommands of `orvel-edge`, one file each.

#include <set>
#include <span>
#include <string>
#include <vector>

#include "frontend/cli.h"

namespace orvel::frontend {

struct Command {
  const char* name;
  const char* summary;  // one line for the overview
  const char* usage;    // the command's --help text
  std::set<std::string> flags;
  std::set<std::string> valued;
  int (*run)(Context& ctx, const Args& args);
};

extern const Command RUN_COMMAND;
extern const Command DETECT_COMMAND;
extern const Command ENROLL_COMMAND;
extern const Command CAMERA_COMMAND;
extern const Command SHARE_LOGS_COMMAND;
extern const Command ALLOW_COMMANDS_COMMAND;
extern const Command STATUS_COMMAND;

// In the order of the overview.
const std::vector<const Command*>& all_commands();

// The whole program: global options, then one subcommand. Returns the exit status.
int run_cli(std::span<const std::string> args, Context& ctx);

}  // namespace orvel::frontend
