// The commands that only edit settings: camera on|off, share-logs, allow-commands.
#include <string>
#include <utility>
#include <vector>

#include "bridge/config.h"
#include "frontend/camera_config.h"
#include "frontend/commands.h"
#include "frontend/settings.h"

namespace orvel::frontend {

namespace fs = std::filesystem;

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// Reloads the file just before editing, so the change merges into what the file holds now. A
// missing file loads as empty and is created by the save. A SettingsError becomes a Failure, which
// the dispatcher reports with the failure status and without usage help.
void save(const Context& ctx, const Values& values) {
  try {
    Settings settings = Settings::load(ctx.settings_path);
    settings.set_all(values);
    settings.save();
  } catch (const SettingsError& e) {
    throw Failure(e.what());
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // For example, {"land", "hold"} gives "land, hold". An empty list gives "none", which is what
  // allow-commands prints when the list allows nothing.
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

// Only "on" and "off" are handled here. "camera test" never arrives, because the dispatcher
// switches to the test command when the word after camera is "test".
int camera(Context& ctx, const Args& args) {
  if (args.positional.empty()) throw UsageError("camera needs on, off or test");
  const std::string& action = args.positional[0];
  if (action == "off") {
    // The parser admits every flag and option of the camera command, so off refuses them itself.
    // Only --no-restart is let through, and the dispatcher has already applied it to the context.
    if (args.positional.size() != 1 || !args.values.empty() || args.flags.size() > 1 ||
        (args.flags.size() == 1 && !args.has("--no-restart")))
      throw UsageError("camera off takes no options");
    // Off stores an empty source. The other camera settings stay in the file, so a later camera on
    // keeps them unless it gives new ones.
    save(ctx, {{"EDGE_CAMERA_SOURCE", ""}});
    std::fprintf(ctx.out, "Camera off.\n");
    return after_change(ctx);
  }
  if (action != "on") throw UsageError("unknown camera action '" + action + "'");
  if (args.positional.size() != 2) throw UsageError("camera on needs one SOURCE");
  const std::string& source = args.positional[1];
  if (source.empty()) throw UsageError("camera on needs a SOURCE that is not empty");

  // The source always comes first. Each option given appends its variable, so options left out
  // leave their stored values untouched.
  Values values = {{"EDGE_CAMERA_SOURCE", source}};
  // Each row pairs an option with the variable it sets and the kind of number its text must parse
  // as.
  const struct {
    const char* option;
    const char* variable;
    SettingKind kind;
  } numbers[] = {
      {"--every", "EDGE_CAMERA_EVERY_S", SettingKind::Real},
      {"--width", "EDGE_CAMERA_WIDTH", SettingKind::Integer},
      {"--quality", "EDGE_CAMERA_QUALITY", SettingKind::Integer},
      {"--angle", "EDGE_CAMERA_ANGLE_DEG", SettingKind::Real},
      {"--hfov", "EDGE_CAMERA_HFOV_DEG", SettingKind::Real},
  };
  if (auto format = args.value("--format")) {
    if (*format != "webp" && *format != "jpeg")
      throw UsageError("--format must be webp or jpeg, not '" + *format + "'");
    values.emplace_back("EDGE_CAMERA_FORMAT", *format);
  }
  for (const auto& n : numbers) {
    const auto text = args.value(n.option);
    if (!text) continue;
    // Only checks that the text parses. The text as typed is stored, not the parsed number, and no
    // range is checked here.
    const bool ok = n.kind == SettingKind::Real ? read_real(*text).has_value()
                                                : read_integer(*text).has_value();
    if (!ok)
      throw UsageError(std::string(n.option) + " needs a " +
                       (n.kind == SettingKind::Real ? "number" : "whole number") + ", not '" +
                       *text + "'");
    values.emplace_back(n.variable, *text);
  }
  // Both spellings together would append two values for one variable, and set_all would keep the
  // later one, so the pair is refused instead.
  if (args.has("--ground") && args.has("--no-ground"))
    throw UsageError("--ground and --no-ground exclude each other");
  if (args.has("--skip-same") && args.has("--no-skip-same"))
    throw UsageError("--skip-same and --no-skip-same exclude each other");
  if (args.has("--ground")) values.emplace_back("EDGE_CAMERA_GROUND", "on");
  if (args.has("--no-ground")) values.emplace_back("EDGE_CAMERA_GROUND", "off");
  if (args.has("--skip-same")) values.emplace_back("EDGE_CAMERA_SKIP_SAME", "on");
  if (args.has("--no-skip-same")) values.emplace_back("EDGE_CAMERA_SKIP_SAME", "off");
  // All values go through one load, edit and save, so the whole change lands in a single rename of
  // the file.
  save(ctx, values);
  std::fprintf(ctx.out, "Camera on: %s\n", mask_url(source).c_str());
  return after_change(ctx);
}

int share_logs(Context& ctx, const Args& args) {
  // Exactly one positional argument, which must be on or off. --dir is optional and may come with
  // either.
  if (args.positional.size() != 1 || (args.positional[0] != "on" && args.positional[0] != "off"))
    throw UsageError("share-logs needs on or off");
  const bool on = args.positional[0] == "on";
  Values values = {{"EDGE_SHARE_LOGS", on ? "on" : "off"}};
  const auto dir = args.value("--dir");
  if (dir) {
    // An empty --dir is refused, because an empty folder value is read below as "no folder set".
    if (dir->empty()) throw UsageError("--dir needs a folder");
    values.emplace_back("EDGE_LOGS_DIR", *dir);
  }
  save(ctx, values);
  if (on) {
    // Without --dir, the folder is read back from the file just saved, so a folder set earlier is
    // reported too.
    std::string folder = dir.value_or("");
    if (folder.empty()) {
      if (auto s = Settings::load(ctx.settings_path).get("EDGE_LOGS_DIR")) folder = *s;
    }
    std::fprintf(ctx.out, "Log sharing on%s.\n",
                 folder.empty() ? " (no log folder set: only the flight controller's logs)"
                                : (" (folder " + folder + ")").c_str());
    // A missing folder only warns, because the setting is already saved. Passing ec keeps
    // is_directory from throwing on a path it cannot inspect.
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec))
      std::fprintf(ctx.err, "orvel-edge: warning: %s is not a folder (yet)\n", folder.c_str());
  } else {
    std::fprintf(ctx.out, "Log sharing off.\n");
  }
  return after_change(ctx);
}

int allow_commands(Context& ctx, const Args& args) {
  if (args.positional.size() != 1) throw UsageError("allow-commands needs one LIST");
  const std::string& list = args.positional[0];
  std::vector<std::string> kinds;
  try {
    // The list is parsed only to validate it and to print what it allows. The raw text is what
    // gets stored, so a word such as "all" stays "all" in the file.
    kinds = bridge::parse_allow(list);
  } catch (const bridge::FatalConfigError& e) {
    throw Failure(e.what());
  }
  save(ctx, {{"EDGE_ALLOW_COMMANDS", list}});
  std::fprintf(ctx.out, "Allowed commands: %s\n", joined(kinds).c_str());
  return after_change(ctx);
}

}  // namespace

// The first set holds flags that take no value, and the second holds options that take one.
// parse_args accepts only these, and run receives what it parsed.
const Command CAMERA_COMMAND = {
    "camera",
    "switch the camera on or off, or take a test frame",
    "Usage: orvel-edge camera on SOURCE [--every S] [--format webp|jpeg] [--width PX]\n"
    "                          [--quality Q] [--angle DEG] [--hfov DEG] [--ground]\n"
    "                          [--skip-same]\n"
    "       orvel-edge camera off\n"
    "       orvel-edge camera test [SOURCE] [--out FILE]\n"
    "\n"
    "camera on sets the camera source (an RTSP URL, a V4L2 device such as /dev/video0, or a\n"
    "video file) and the settings given; settings not given stay as they are. camera off\n"
    "empties the source. camera test takes one frame and saves it (see\n"
    "'orvel-edge camera test --help').\n"
    "\n"
    "  --every S        one frame every S seconds while flying\n"
    "  --format F       webp or jpeg\n"
    "  --width PX       image width: 320, 640, 960, 1280 or 1920 (others are rounded)\n"
    "  --quality Q      encoder quality, 1 to 100\n"
    "  --angle DEG      camera angle, 0 (forward) to 90 (straight down)\n"
    "  --hfov DEG       horizontal field of view\n"
    "  --ground         also take frames on the ground (--no-ground: only in flight)\n"
    "  --skip-same      drop frames that repeat the scene (--no-skip-same: keep them)\n"
    "  --no-restart     do not restart the service afterwards\n",
    {"--ground", "--no-ground", "--skip-same", "--no-skip-same", "--no-restart"},
    {"--every", "--format", "--width", "--quality", "--angle", "--hfov"},
    camera,
};

const Command SHARE_LOGS_COMMAND = {
    "share-logs",
    "let the platform list and fetch flight logs (on|off)",
    "Usage: orvel-edge share-logs on|off [--dir PATH]\n"
    "\n"
    "Sets whether the Orvel platform may list and fetch this drone's flight logs.\n"
    "\n"
    "  --dir PATH    the folder that holds the flight logs\n"
    "  --no-restart  do not restart the service afterwards\n",
    {"--no-restart"},
    {"--dir"},
    share_logs,
};

const Command ALLOW_COMMANDS_COMMAND = {
    "allow-commands",
    "choose the flight commands this drone flies",
    "Usage: orvel-edge allow-commands LIST\n"
    "\n"
    "LIST names the flight commands from the platform that this drone carries out, separated\n"
    "by commas: land, return_home, hold, takeoff, goto, velocity; or all (every one but\n"
    "velocity, which must be named), or none.\n"
    "\n"
    "  --no-restart  do not restart the service afterwards\n",
    {"--no-restart"},
    {},
    allow_commands,
};

}  // namespace orvel::frontend
