#include "logs/upload.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "support/clock.h"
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

}  // namespace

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
    if (n == 0) {
      // The platform reads the header as UTF-8; a raw byte could make it refuse the log.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(name.substr(i, n));
      i += n;
    }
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
