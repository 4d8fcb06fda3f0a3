#pragma once
// What every subcommand of `orvel-edge` shares: where the settings are, where output goes, the
// service manager, and the two kinds of failure (exit status 1 and 2).

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "detect/detect.h"
#include "frontend/service.h"

namespace orvel::frontend {

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NOT_FOUND = 3;

// A command that could not do its work: the message goes to standard error, exit status 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line that makes no sense: the message and a hint go to standard error, status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Getenv = std::function<std::optional<std::string>(const char* name)>;

struct Context {
  std::filesystem::path settings_path;
  bool no_restart = false;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool color = false;  // standard output is a terminal that takes colour
  Service* service = nullptr;
  Getenv getenv;
  std::FILE* in = stdin;
  detect::SystemPaths system;  // device trees for autopilot detection

  // Text in bold green / bold red when colour is on.
  std::string good(std::string_view text) const;
  std::string bad(std::string_view text) const;
};

// The options of one command line after the subcommand.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // "--name VALUE" or "--name=VALUE"
  std::set<std::string> flags;                // "--name"

  bool has(const std::string& flag) const { return flags.count(flag) > 0; }
  std::optional<std::string> value(const std::string& name) const;
};

// Splits `args` by the options a command takes; "--" ends the options. Throws UsageError for
// an unknown option or a missing value.
Args parse_args(std::span<const std::string> args, const std::set<std::string>& flags,
                const std::set<std::string>& valued);

// "****" and the last four characters; only "****" for a secret so short that four characters
// would give too much of it away. "" stays "".
std::string mask_secret(std::string_view secret);
// A URL with the password of its user information masked as above.
std::string mask_url(std::string_view url);

// After settings changed: restarts an active service, or says how to start it. Returns the
// exit status of the whole command.
int after_change(const Context& ctx);

}  // namespace orvel::frontend
