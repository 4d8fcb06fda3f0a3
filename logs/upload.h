#pragma once
// Sending flight-log files to Orvel: which files of a log folder are due, and the upload of one
// file as a streamed multipart POST. Nothing here keeps state between calls, so every function
// may run on several threads at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/http.h"
#include "support/json.h"

namespace orvel::logs {

// File-name suffixes of flight logs, compared in lower case.
inline constexpr std::array<std::string_view, 3> EXTENSIONS = {".ulg", ".bin", ".tlog"};
// The largest file that is sent (a file of exactly this size is sent).
inline constexpr std::uint64_t MAX_BYTES = 104857600;
// A file modified more recently than this is taken to be still written.
inline constexpr double QUIET_SECONDS = 10;
// Bytes read from disk at a time while streaming a file.
inline constexpr std::size_t CHUNK = 262144;
inline constexpr std::string_view UPLOAD_PATH = "/api/v1/edge/logs/";

// Orvel refused the upload itself (upload key refused, log storage full). Not worth retrying
// until something changes; the message is meant for people.
class UploadRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Orvel answered with a status that is neither success nor a "not stored" answer. Its message
// is "HTTP " and the status.
class UploadStatusError : public HttpError {
 public:
  explicit UploadStatusError(long status)
      : HttpError("HTTP " + std::to_string(status)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// Whether the file name ends in one of EXTENSIONS (any case). A name whose only dot is its
// first character has no suffix.
bool has_log_suffix(std::string_view filename);

// How a file that `candidates` returned is named in the memory of sent logs: the folder
// without trailing or doubled separators, "/", and the file's path relative to the folder.
// Bytes that are not UTF-8 become U+FFFD, so that the name reads back the same from the
// state file.
std::string path_text(const std::filesystem::path& file);

// The memory's entry for a file as it is now: [size, modification time in whole seconds,
// truncated toward zero], links followed; nullopt when its status cannot be read.
std::optional<Json> sent_entry(const std::filesystem::path& file);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The memory of sent logs: path text -> [size, whole-second modification time], in the order
// the files were sent. A JSON object so that entries this version does not understand are kept.
using Sent = JsonObject;

// Files below `folder` (all depths; links to directories are not followed) that are due for
// sending, oldest first: a log suffix, a regular file (links followed), modified at or after
// `since` and at least QUIET_SECONDS before `now` (wall-clock seconds; 0 means the current
// time), not empty, at most MAX_BYTES, and not recorded in `sent` with its present size and
// whole-second time. Entries that vanish or cannot be read during the walk are passed over, as
// are folders that cannot be opened. The paths are the folder's normalised path text joined
// with each file's relative path.
std::vector<std::filesystem::path> candidates(const std::filesystem::path& folder, double since,
                                              const Sent& sent, double now = 0);

// One multipart/form-data body with a single part "file" that holds the file's bytes. The
// length is fixed here from the file's size; the bytes are read from disk only while sending.
class Body {
 public:
  // `name` is the file name announced to the server; empty means the file's own name. Throws
  // HttpError when the file's status cannot be read.
  explicit Body(const std::filesystem::path& path, const std::string& name = "");

  const std::string& boundary() const { return boundary_; }
  const std::string& head() const { return head_; }
  const std::string& tail() const { return tail_; }
  std::uint64_t length() const { return body_.length(); }
  // head, the file, tail.
  const HttpBody& http_body() const { return body_; }

 private:
  std::string boundary_;
  std::string head_;
  std::string tail_;
  HttpBody body_;
};

// The name as announced in the body: quotes, carriage returns and line feeds removed, bytes
// that are not UTF-8 replaced by U+FFFD.
std::string announced_name(std::string_view name);

// Sends one file to `server` + UPLOAD_PATH. Returns the status for success (2xx) and for the
// answers that mean "not stored, do not send again" (400, 409, 413). Throws UploadRefused for
// 401 and 403, UploadStatusError for any other status and HttpError for every failure below
// HTTP and for a file that cannot be read. `timeout` (seconds) limits the connection set-up
// and every wait for the network, not the whole transfer. `ca_file` replaces the system's
// trusted authorities (tests).
int upload(HttpClient& http, const std::string& server, const std::string& device_id,
           const std::string& token, const std::filesystem::path& path, double timeout = 300,
           const std::string& name = "", const std::string& request_id = "",
           const std::string& ca_file = "");

}  // namespace orvel::logs
