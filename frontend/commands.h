#pragma once
// The subcommands of `orvel-edge`, one file each.

#include <set>
#include <span>
#include <string>
#include <string_view>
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
extern const Command CAMERA_TEST_COMMAND;  // "camera test", reached through "camera"
extern const Command SHARE_LOGS_COMMAND;
extern const Command ALLOW_COMMANDS_COMMAND;
extern const Command STATUS_COMMAND;

// The format of an image by its bytes: "webp" (RIFF....WEBP), "jpeg" (FF D8 ... FF D9) or "".
std::string image_format(std::string_view image);
// Where `camera test` saves a frame of that format when no --out is given.
std::string default_test_file(std::string_view format);

// In the order of the overview.
const std::vector<const Command*>& all_commands();

// The whole program: global options, then one subcommand. Returns the exit status.
int run_cli(std::span<const std::string> args, Context& ctx);

}  // namespace orvel::frontend
