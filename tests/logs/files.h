#pragma once
// Small file helpers for the log tests: a temporary folder and files with chosen contents and
// modification times.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace orvel::logs::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-logs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Give back permissions taken away by a test so that everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets the modification (and access) time of `path`, in seconds since the epoch.
inline void set_mtime(const std::filesystem::path& path, double mtime) {
  const double whole = std::floor(mtime);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(whole);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(std::lround((mtime - whole) * 1e9));
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + path.string());
}

// Writes `bytes` to `path` (parent folders made) and, when `mtime` is given (seconds since the
// epoch), sets its modification time.
inline void write_file(const std::filesystem::path& path, const std::string& bytes,
                       double mtime = -1) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  if (mtime >= 0) set_mtime(path, mtime);
}

// A file of `size` bytes, made sparse so that large sizes cost no disk.
inline void sized_file(const std::filesystem::path& path, std::uint64_t size, double mtime) {
  write_file(path, "");
  std::filesystem::resize_file(path, size);
  set_mtime(path, mtime);
}

// Runs `body` in a child process, so that limits it sets stay there; true when `body` returned
// true. The child can report why in standard error. With `unprivileged`, the child runs as the
// user "nobody" when this process is root (file permissions do not bind root).
inline bool in_child(const std::function<bool()>& body, bool unprivileged = false) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(3);
    bool ok = false;
    try {
      ok = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "unprivileged part failed: %s\n", e.what());
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool as_unprivileged(const std::function<bool()>& body) {
  return in_child(body, true);
}

}  // namespace orvel::logs::testing
