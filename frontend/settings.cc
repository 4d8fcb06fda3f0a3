/*
 * Reads and writes the settings file as a list of lines, keeping comments, unknown lines and their
 * order, so an edit touches only the lines it sets. load reads the whole file after size, type and
 * binary checks. get returns the last assignment of a name, and set_all rewrites the first
 * assignment and drops later duplicates. save writes the text through replace_file, which writes a
 * temporary file in the target's folder, keeps the old owner and mode, syncs it and renames it
 * over the target.
 */
#include "frontend/settings.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvel::frontend {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The name a line sets, or "" when the line is a comment, blank or not an assignment.
std::string_view name_of(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  const auto name = line.substr(0, eq);
  // "EDGE_BAUD=57600" gives "EDGE_BAUD". "# EDGE_BAUD=1" gives "# EDGE_BAUD", which is not a name,
  // so commented assignments are ignored. Nothing is trimmed, so a line with a leading space is
  // ignored too.
  return is_setting_name(name) ? name : std::string_view{};
}

// Owns a descriptor and closes it at the end of scope unless release hands it over. -1 means no
// descriptor.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view text, const std::string& what) {
  while (!text.empty()) {
    // write may take fewer bytes than asked, so the loop continues until all are written, retrying
    // on EINTR.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SettingsError("cannot write " + what + ": " + errno_text(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void replace_file(const fs::path& path, std::string_view text, mode_t new_mode,
                  bool group_readable) {
  fs::path target = path;
  std::error_code ec;
  // A link (a settings file kept elsewhere) stays a link: its target is replaced.
  const bool link = fs::is_symlink(fs::symlink_status(path, ec));
  ec.clear();
  // weakly_canonical follows the whole chain of links. The temporary file and the rename then
  // happen in the target's folder, and the link itself is never replaced.
  if (link) target = fs::weakly_canonical(path, ec);
  if (ec) throw SettingsError("cannot resolve " + path.string() + ": " + ec.message());
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::create_directories(dir, ec);
  if (ec) throw SettingsError("cannot make the folder " + dir.string() + ": " + ec.message());

  struct stat old {};
  // ENOENT means the file is new. Any other stat failure aborts before anything is written.
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT)
    throw SettingsError("cannot read the status of " + target.string() + ": " + errno_text(errno));
  if (exists && !S_ISREG(old.st_mode))
    throw SettingsError(target.string() + " is not a regular file");

  // mkostemp fills in the XXXXXX and creates the file exclusively. Keeping it in the target's
  // folder keeps the rename within one filesystem.
  std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  FdCloser fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0)
    throw SettingsError("cannot write in " + dir.string() + ": " + errno_text(errno));
  try {
    write_all(fd.get(), text, tmp);
    if (exists) {
      struct stat mine {};
      if (::fstat(fd.get(), &mine) != 0)
        throw SettingsError("cannot read the status of " + tmp + ": " + errno_text(errno));
      // fchown is called only when the owner differs, since changing it usually needs privileges
      // that a user editing their own file lacks.
      if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
          ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
        throw SettingsError("cannot keep the owner of " + target.string() + ": " +
                            errno_text(errno));
      // The mask 07777 keeps the permission bits and the setuid, setgid and sticky bits, and drops
      // the file-type bits.
      if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
        throw SettingsError("cannot keep the mode of " + target.string() + ": " +
                            errno_text(errno));
    } else {
      mode_t mode = new_mode;
      // If the group does not exist or the chown fails, the file keeps new_mode, which is 0600 for
      // settings.
      if (group_readable) {
        // The service's group may read the settings; others never see the secrets.
        if (const struct group* g = ::getgrnam(SETTINGS_GROUP);
            g != nullptr && ::fchown(fd.get(), static_cast<uid_t>(-1), g->gr_gid) == 0)
          mode = 0640;
      }
      if (::fchmod(fd.get(), mode) != 0)
        throw SettingsError("cannot set the mode of " + tmp + ": " + errno_text(errno));
    }
    // Syncing before the rename means the new name never points at data that has not reached the
    // disk.
    if (::fsync(fd.get()) != 0)
      throw SettingsError("cannot flush " + tmp + ": " + errno_text(errno));
    if (::close(fd.release()) != 0)
      throw SettingsError("cannot write " + tmp + ": " + errno_text(errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      throw SettingsError("cannot replace " + target.string() + ": " + errno_text(errno));
  } catch (...) {
    ::unlink(tmp.c_str());
    // On any failure the temporary file is removed and the original is left as it was.
    throw;
  }
  // The rename itself must reach the disk too, or a power cut could bring the old file back.
  FdCloser dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // This sync is best effort: the new file is already in place when it runs.
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

}  // namespace

// Letters, digits and underscore are allowed, and the first character may not be a digit. "EDGE_2"
// is a name; "2EDGE" is not.
bool is_setting_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (digit && i > 0))) return false;
  }
  return true;
}

Settings::Settings(fs::path path) : path_(std::move(path)) {}

Settings Settings::load(const fs::path& path) {
  Settings s(path);
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; the regular-file check below then
  // rejects it.
  FdCloser fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // A missing file gives an empty Settings with existed_ false, and saving it later creates the
    // file.
    if (errno == ENOENT) return s;
    throw SettingsError("cannot read " + path.string() + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw SettingsError("cannot read " + path.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) throw SettingsError(path.string() + " is not a regular file");
  // The size is checked again while reading, because the file can grow after fstat.
  if (static_cast<std::size_t>(st.st_size) > MAX_SETTINGS_BYTES)
    throw SettingsError(path.string() + " is too large for a settings file");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SettingsError("cannot read " + path.string() + ": " + errno_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_SETTINGS_BYTES)
      throw SettingsError(path.string() + " is too large for a settings file");
  }
  if (text.find('\0') != std::string::npos)
    throw SettingsError(path.string() + " is not a settings file (it holds binary data)");
  s.existed_ = true;
  // Remembering this lets a file that lacked a final newline be written back the same way if
  // nothing is set.
  s.final_newline_ = text.empty() || text.back() == '\n';
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A trailing "\r" stays part of the line here; get strips it from values.
    s.lines_.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return s;
}

std::optional<std::string> Settings::get(std::string_view name) const {
  // Searching from the end means the last of several assignments to one name is the one returned.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (name_of(*it) != name) continue;
    // The value is everything after the first "=", untrimmed, with any quotes kept. "EDGE_X=a=b"
    // gives "a=b".
    std::string value = it->substr(name.size() + 1);
    // A file edited on another system may end its lines with CR LF.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
  }
  return std::nullopt;
}

void Settings::set(std::string_view name, std::string_view value) {
  set_all({{std::string(name), std::string(value)}});
}

void Settings::set_all(const std::vector<std::pair<std::string, std::string>>& values) {
  // Every pair is checked before any line changes, so one bad pair leaves the settings untouched.
  for (const auto& [name, value] : values) {
    if (!is_setting_name(name)) throw SettingsError("not a setting name: " + name);
    if (value.find_first_of("\r\n", 0) != std::string::npos ||
        value.find('\0') != std::string::npos)
      throw SettingsError("the value of " + name + " holds a line break, which cannot be stored");
  }
  // After any edit, the saved file ends with a newline.
  final_newline_ = true;
  for (const auto& [name, value] : values) {
    const std::string line = name + "=" + value;
    bool done = false;
    // The first matching line is rewritten in place, and later matches are erased; with no match,
    // the line is appended. For example, A=1, B=2, A=3 with A set to 9 becomes A=9, B=2.
    for (auto it = lines_.begin(); it != lines_.end();) {
      if (name_of(*it) != name) {
        ++it;
      } else if (!done) {
        *it++ = line;
        done = true;
      } else {
        it = lines_.erase(it);
      }
    }
    if (!done) lines_.push_back(line);
  }
}

std::string Settings::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    // The last line goes without a newline only when the loaded file lacked one and nothing has
    // been set since.
    if (i + 1 < lines_.size() || final_newline_) out += '\n';
  }
  return out;
}

void Settings::save() const {
  // A new settings file is created with mode 0600, or 0640 when it can be given SETTINGS_GROUP. An
  // existing file keeps its owner and mode.
  replace_file(path_, text(), 0600, /*group_readable=*/true);
}

void write_file_atomically(const fs::path& path, std::string_view text, mode_t new_mode) {
  // Other files get the same atomic replace, but a new one is never made group-readable.
  replace_file(path, text, new_mode, /*group_readable=*/false);
}

}  // namespace orvel::frontend
