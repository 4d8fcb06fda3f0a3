#pragma once
// The drone's settings file: one NAME=value a line, the value taken literally to the end of the
// line. Comments, blank lines and lines we do not understand are kept as they are; a change
// touches only the lines of the names it sets and replaces the file atomically.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::frontend {

inline constexpr const char* DEFAULT_SETTINGS = "/etc/orvel-edge/orvel-edge.env";
// The group that may read the settings of a new file, when the system has it.
inline constexpr const char* SETTINGS_GROUP = "orvel-edge";
// Larger files are not settings files of ours; we neither read nor rewrite them.
inline constexpr std::size_t MAX_SETTINGS_BYTES = 1024 * 1024;

// A settings file that cannot be read or written, or a value that cannot be stored.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `name` can be a setting's name: a letter or "_", then letters, digits or "_".
bool is_setting_name(std::string_view name);

class Settings {
 public:
  // An empty set of settings for `path` (nothing read).
  explicit Settings(std::filesystem::path path = DEFAULT_SETTINGS);

  // Reads `path`. A missing file gives empty settings; a file that is not a regular file, is
  // too large, holds NUL bytes or cannot be read throws SettingsError.
  static Settings load(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  bool existed() const { return existed_; }

  // The value of the last line that sets `name` (as a shell or systemd would take it); nullopt
  // when no line sets it.
  std::optional<std::string> get(std::string_view name) const;
  // Sets `name`: the first line with that name takes the new value, later lines with it are
  // removed, and a new name is appended. Throws SettingsError for a bad name or a value with a
  // line break or NUL byte.
  void set(std::string_view name, std::string_view value);
  // Sets several names; nothing changes when one of them is refused.
  void set_all(const std::vector<std::pair<std::string, std::string>>& values);

  // The file's text as it would be written.
  std::string text() const;
  // Writes the file atomically: a temporary file in the same folder, flushed to disk, renamed
  // over the old one. An existing file keeps its mode and owner; a new one gets mode 0600, or
  // 0640 with group SETTINGS_GROUP when that group exists. A link is followed and its target
  // replaced. Missing folders are made. Throws SettingsError.
  void save() const;

 private:
  std::filesystem::path path_;
  std::vector<std::string> lines_;
  bool existed_ = false;
  bool final_newline_ = true;
};

// Writes `text` to `path` atomically with the same rules as Settings::save, but with `new_mode`
// for a new file (and no group change). Throws SettingsError.
void write_file_atomically(const std::filesystem::path& path, std::string_view text,
                           mode_t new_mode);

}  // namespace orvel::frontend
