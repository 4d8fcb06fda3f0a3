// The program's command line: global options, the overview, and the dispatch to subcommands.
#include <string>

#include "frontend/commands.h"
#include "frontend/settings.h"
#include "support/version.h"

namespace orvel::frontend {

namespace {

void overview(std::FILE* out) {
  std::fprintf(out,
               "Usage: orvel-edge [--settings PATH] COMMAND [OPTIONS]\n"
               "\n"
               "Sets up a drone for the Orvel platform and runs its agent.\n"
               "\n"
               "Commands:\n");
  for (const Command* c : all_commands()) std::fprintf(out, "  %-15s %s\n", c->name, c->summary);
  std::fprintf(out,
               "\n"
               "Options:\n"
               "  --settings PATH  the settings file (default: $ORVEL_EDGE_SETTINGS, or %s)\n"
               "  --no-restart     do not restart the orvel-edge service after a change\n"
               "  --help           this text; 'orvel-edge COMMAND --help' for a command\n"
               "  --version        the release version\n",
               DEFAULT_SETTINGS);
}

// Help is looked for only in the command's own arguments and not past "--". A --help after "--" is
// passed to the parser like any other word.
bool wants_help(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace

const std::vector<const Command*>& all_commands() {
  // The lookup below matches these by name. CAMERA_TEST_COMMAND is absent, so it is reached only
  // through camera.
  static const std::vector<const Command*> commands = {
      &DETECT_COMMAND,         &ENROLL_COMMAND, &CAMERA_COMMAND, &SHARE_LOGS_COMMAND,
      &ALLOW_COMMANDS_COMMAND, &STATUS_COMMAND, &RUN_COMMAND,
  };
  return commands;
}

int run_cli(std::span<const std::string> args, Context& ctx) {
  std::optional<std::string> settings_option;
  std::size_t i = 0;
  try {
    // Global options are read until the first word that does not start with "-", and that word is
    // taken as the command name.
    for (; i < args.size() && args[i].starts_with("-"); ++i) {
      const std::string& a = args[i];
      if (a == "--help" || a == "-h") {
        overview(ctx.out);
        return EXIT_OK;
      }
      if (a == "--version") {
        std::fprintf(ctx.out, "orvel-edge %s\n", std::string(RELEASE_VERSION).c_str());
        return EXIT_OK;
      }
      if (a == "--no-restart") {
        ctx.no_restart = true;
      } else if (a == "--settings" && i + 1 < args.size()) {
        settings_option = args[++i];
      } else if (a.starts_with("--settings=")) {
        // 11 is the length of "--settings=", so "--settings=/tmp/s" gives "/tmp/s".
        settings_option = a.substr(11);
      } else if (a == "--settings") {
        throw UsageError("option --settings needs a value");
      } else {
        throw UsageError("unknown option " + a);
      }
    }
    if (i == args.size()) throw UsageError("no command given");
  } catch (const UsageError& e) {
    std::fprintf(ctx.err, "orvel-edge: %s\n", e.what());
    overview(ctx.err);
    return EXIT_USAGE;
  }
  // An empty value, as in "--settings=", is refused rather than falling back to the environment or
  // the default.
  if (settings_option && settings_option->empty()) {
    std::fprintf(ctx.err, "orvel-edge: --settings needs a file\n");
    return EXIT_USAGE;
  }
  // The option comes first, then a non-empty ORVEL_EDGE_SETTINGS, then DEFAULT_SETTINGS.
  if (settings_option) {
    ctx.settings_path = *settings_option;
  } else if (auto env = ctx.getenv("ORVEL_EDGE_SETTINGS"); env && !env->empty()) {
    ctx.settings_path = *env;
  } else {
    ctx.settings_path = DEFAULT_SETTINGS;
  }

  const std::string& name = args[i];
  const Command* command = nullptr;
  for (const Command* c : all_commands())
    if (name == c->name) command = c;
  if (command == nullptr) {
    std::fprintf(ctx.err, "orvel-edge: unknown command '%s'\n", name.c_str());
    overview(ctx.err);
    return EXIT_USAGE;
  }
  auto rest = args.subspan(i + 1);
  // "camera test" swaps in the test command and drops the word "test", so the test command's own
  // flags, options and usage apply.
  if (command == &CAMERA_COMMAND && !rest.empty() && rest[0] == "test") {
    command = &CAMERA_TEST_COMMAND;
    rest = rest.subspan(1);
  }
  // Help is checked before parsing, so --help works even beside arguments the command would
  // reject.
  if (wants_help(rest)) {
    std::fputs(command->usage, ctx.out);
    return EXIT_OK;
  }
  try {
    const Args parsed = parse_args(rest, command->flags, command->valued);
    // --no-restart after the command has the same effect as the global option.
    if (parsed.has("--no-restart")) ctx.no_restart = true;
    return command->run(ctx, parsed);
  } catch (const UsageError& e) {
    std::fprintf(ctx.err, "orvel-edge %s: %s\nTry 'orvel-edge %s --help'.\n", command->name,
                 e.what(), command->name);
    return EXIT_USAGE;
  } catch (const Failure& e) {
    std::fprintf(ctx.err, "orvel-edge: %s\n", e.what());
    return EXIT_FAILED;
  }
}

}  // namespace orvel::frontend
