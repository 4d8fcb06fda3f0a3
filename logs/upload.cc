#include "logs/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "support/clock.h"
#include "support/fd.h"
#include "support/version.h"

namespace orvel::logs {
namespace fs = std::filesystem;
namespace {

// 16 random bytes as a version-4 UUID, in 32 lower-case hex digits.
std::string random_boundary() {
  unsigned char bytes[16];
  std::size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  return n;
}

std::string strip_trailing_slashes(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Found {
  std::string relative;
  std::uint64_t size;
  double mtime;
};

// The entries of one folder in listing order; sub-folders are walked after the folder's own
// entries, in the order they were listed. Links to folders are not followed, so link loops
// cannot trap the walk. Folders that cannot be opened (gone, no permission) are passed over.
void walk(const std::string& dir_path, const std::string& relative,
          const std::function<void(const std::string&, const std::string&)>& on_entry) {
  // The log folder itself may be a link; below it, a folder replaced by a link since it was
  // listed is not entered.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (relative.empty() ? 0 : O_NOFOLLOW);
  const int fd = ::open(dir_path.c_str(), flags);
  if (fd < 0) return;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::string, std::string>> subdirs;  // full path, relative path
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string full = dir_path == "/" ? "/" + name : dir_path + "/" + name;
    on_entry(full, rel);
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subdirs.emplace_back(std::move(full), std::move(rel));
  }
  dir.reset();
  for (const auto& [full, rel] : subdirs) walk(full, rel, on_entry);
}

// The modification time as a real number of seconds. Whole seconds are always taken from this
// value, so that the memory and the selection agree even where the real rounds up to the next
// second.
double mtime_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Equal to [size, whole seconds], read as numbers (a stored 5.0 equals 5).
bool same_entry(const Json* entry, std::uint64_t size, std::int64_t seconds) {
  if (entry == nullptr || !entry->is_array() || entry->size() != 2) return false;
  const auto equals = [](const Json& v, double want) {
    return (v.is_int() || v.is_real()) && v.as_double() == want;
  };
  return equals(entry->at(0), static_cast<double>(size)) &&
         equals(entry->at(1), static_cast<double>(seconds));
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// The folder's path text without doubled or trailing separators and "." components.
std::string normalised_folder(const fs::path& folder) {
  std::string out;
  for (const char c : folder.string()) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // "." components say nothing.
  for (std::size_t at; (at = out.find("/./")) != std::string::npos;) out.erase(at, 2);
  if (out.size() > 2 && out.compare(out.size() - 2, 2, "/.") == 0) out.resize(out.size() - 2);
  while (out.rfind("./", 0) == 0 && out.size() > 2) out.erase(0, 2);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  return out;
}

std::string join(const std::string& root, const std::string& relative) {
  if (root == ".") return relative;
  return root == "/" ? root + relative : root + "/" + relative;
}

}  // namespace

std::string path_text(const fs::path& file) {
  return valid_utf8(file.string());
}

std::vector<fs::path> candidates(const fs::path& folder, double since, const Sent& sent,
                                 double now) {
  if (now == 0) now = SystemClock::instance().wall();
  std::vector<Found> found;
  const std::string root = normalised_folder(folder);
  walk(root, "", [&](const std::string& full, const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    if (!has_log_suffix(slash == std::string::npos ? rel : rel.substr(slash + 1))) return;
    struct stat st {};
    // A dangling link, a link loop or a file deleted since the listing is no log to send.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const double mtime = mtime_seconds(st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (mtime < since || now - mtime < QUIET_SECONDS) return;
    if (size == 0 || size > MAX_BYTES) return;
    if (same_entry(sent.find(valid_utf8(join(root, rel))), size,
                   static_cast<std::int64_t>(std::trunc(mtime))))
      return;
    found.push_back({rel, size, mtime});
  });
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.mtime < b.mtime; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (const auto& f : found) out.emplace_back(join(root, f.relative));
  return out;
}

std::optional<Json> sent_entry(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Json::array({static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(std::trunc(mtime_seconds(st)))});
}

bool has_log_suffix(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string suffix(filename.substr(dot));
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return std::find(EXTENSIONS.begin(), EXTENSIONS.end(), suffix) != EXTENSIONS.end();
}

std::string announced_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (c == '"' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(name, i);
    // The platform reads the header as UTF-8; a raw byte could make it refuse the log.
    out += n == 0 ? std::string("\xef\xbf\xbd") : std::string(name.substr(i, n));
    i += n == 0 ? 1 : n;
  }
  return out;
}

Body::Body(const fs::path& path, const std::string& name) : boundary_(random_boundary()) {
  const std::string announced = announced_name(name.empty() ? path.filename().string() : name);
  head_ = "--" + boundary_ + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
          announced + "\"\r\n" + "Content-Type: application/octet-stream\r\n" + "\r\n";
  tail_ = "\r\n--" + boundary_ + "--\r\n";
  body_.add(head_);
  body_.add_file(path);
  body_.add(tail_);
}

int upload(HttpClient& http, const std::string& server, const std::string& device_id,
           const std::string& token, const fs::path& path, double timeout, const std::string& name,
           const std::string& request_id, const std::string& ca_file) {
  const Body body(path, name);
  Headers headers = {
      {"Authorization", "Edge " + device_id + ":" + token},
      {"User-Agent", "orvel-edge/" + std::string(RELEASE_VERSION)},
      {"Content-Type", "multipart/form-data; boundary=" + body.boundary()},
      {"Content-Length", std::to_string(body.length())},
  };
  if (!request_id.empty()) headers.emplace_back("X-Orvel-Request", request_id);

  HttpOptions options;
  options.connect_timeout_s = timeout;
  options.wait_timeout_s = timeout;
  options.ca_file = ca_file;
  // Redirects are not followed: the upload key must not travel to another address.
  options.follow_redirects = false;

  const HttpResponse response = http.post(strip_trailing_slashes(server) + std::string(UPLOAD_PATH),
                                          headers, body.http_body(), options);
  const long status = response.status;
  if (status >= 200 && status <= 299) return static_cast<int>(status);
  switch (status) {
    case 400:
    case 409:
    case 413:
      return static_cast<int>(status);
    case 401:
      throw UploadRefused("upload key refused (enroll again)");
    case 403:
      throw UploadRefused("the plan's log storage is full");
    default:
      throw UploadStatusError(status);
  }
}

}  // namespace orvel::logs
