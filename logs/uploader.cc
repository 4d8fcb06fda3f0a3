#include "logs/uploader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "commands/autopilot.h"
#include "mavlink/messages.h"
#include "support/fd.h"

namespace orvel::logs {
namespace fs = std::filesystem;
namespace {

constexpr const char* THREAD_NAME = "orvel-edge-logs";

// A file name as it appears in a log line: one line, valid UTF-8.
std::string shown(const fs::path& path) {
  std::string name = valid_utf8(path.filename().string());
  std::replace_if(
      name.begin(), name.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
  return name;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The temporary file next to `state_file`: its last suffix replaced by ".tmp".
fs::path temporary_for(const fs::path& state_file) {
  fs::path tmp = state_file;
  tmp.replace_extension(".tmp");
  // A state file that is itself called *.tmp must not be written over in place.
  if (tmp == state_file) tmp += ".tmp";
  return tmp;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LogUploader::LogUploader(std::string server, std::string device_id, std::string token,
                         const std::string& folder, double since, fs::path state_file,
                         HttpClient& http, const Clock& clock, LogSink* log_sink)
    : server_(std::move(server)),
      device_id_(std::move(device_id)),
      token_(std::move(token)),
      folder_(folder),
      since_(since),
      state_file_(std::move(state_file)),
      http_(http),
      clock_(clock),
      log_("logs", log_sink) {
  sent_ = Json(_load());
  due_at_ = clock_.monotonic() + AFTER_DISARM_SECONDS;
}

LogUploader::~LogUploader() {
  wait_idle();
}

void LogUploader::wait_idle() {
  if (thread_.joinable()) thread_.join();
}

std::optional<double> LogUploader::due_at() const {
  std::lock_guard<std::mutex> lock(due_mutex_);
  return due_at_;
}

void LogUploader::_set_due(std::optional<double> when) {
  std::lock_guard<std::mutex> lock(due_mutex_);
  due_at_ = when;
}

void LogUploader::on_heartbeat(int base_mode) {
  const bool now_armed = (base_mode & SAFETY_ARMED) != 0;
  if (armed_.value_or(false) && !now_armed) _set_due(clock_.monotonic() + AFTER_DISARM_SECONDS);
  armed_ = now_armed;
}

void LogUploader::on_message(const mavlink::Message& msg) {
  if (!commands::is_autopilot_heartbeat(msg)) return;
  if (const auto hb = msg.as<mavlink::Heartbeat>()) on_heartbeat(hb->base_mode);
}

void LogUploader::tick(double now) {
  if (running_.load()) return;  // a due run waits for the running one to end
  {
    std::lock_guard<std::mutex> lock(due_mutex_);
    if (!due_at_ || now < *due_at_) return;
    due_at_.reset();
  }
  wait_idle();  // the last worker has ended; this only reclaims it
  running_.store(true);
  try {
    thread_ = std::thread(&LogUploader::_run_worker, this);
  } catch (const std::system_error& e) {
    running_.store(false);
    log_.warning("Cannot start the log upload: %s", e.what());
    _set_due(now + AFTER_DISARM_SECONDS);
  }
}

void LogUploader::_run_worker() {
  ::pthread_setname_np(::pthread_self(), THREAD_NAME);
  // Nothing may leave the worker: the run ends, the next comes with the next landing.
  try {
    run_once();
  } catch (const std::exception& e) {
    log_.error("Exception in thread %s: %s", THREAD_NAME, e.what());
  } catch (...) {
    log_.error("Exception in thread %s", THREAD_NAME);
  }
  running_.store(false);
}

int LogUploader::run_once() {
  int stored = 0;
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) {
    log_.warning("Log folder %s not found: nothing uploaded", folder_.c_str());
    return 0;
  }
  // A failure retries in an hour, unless a landing already asked for an earlier run.
  const auto retry_later = [this] {
    const double at = clock_.monotonic() + RETRY_SECONDS;
    std::lock_guard<std::mutex> lock(due_mutex_);
    due_at_ = due_at_ ? std::min(*due_at_, at) : at;
  };
  bool unreadable = false;
  for (const fs::path& path : candidates(folder_, since_, sent_.as_object(), clock_.wall())) {
    const std::string name = shown(path);
    // A file that cannot be read is tried again later, but does not hold back the logs after
    // it: that is a problem of this file, not of the network.
    struct stat before {};
    {
      const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd || ::fstat(fd.get(), &before) != 0) {
        const std::string why = "cannot open: " + errno_text(errno);
        log_.warning("Log upload of %s failed (%s); next try in an hour or after the next landing",
                     name.c_str(), why.c_str());
        unreadable = true;
        continue;
      }
    }
    int status = 0;
    try {
      status = upload(http_, server_, device_id_, token_, path);
    } catch (const UploadRefused& e) {
      log_.warning("Log upload stopped: %s", e.what());
      return stored;
    } catch (const HttpError& e) {
      log_.warning("Log upload of %s failed (%s); next try in an hour or after the next landing",
                   name.c_str(), e.what());
      retry_later();
      return stored;
    }
    // Recorded as it is now, so a file that changed during the upload counts as sent in its
    // new form.
    std::int64_t size = before.st_size;
    if (std::optional<Json> entry = sent_entry(path)) {
      size = entry->at(0).as_int();
      sent_.set(path_text(path), std::move(*entry));
      try {
        _save();
      } catch (const std::exception& e) {
        // The memory in this process still holds the log; the file keeps what it had.
        log_.warning("Cannot write %s: %s", state_file_.c_str(), e.what());
      }
    }
    if (status == 201) {
      ++stored;
      ++uploaded_;
      log_.info("Log %s sent to Orvel (%.1f MB)", name.c_str(),
                static_cast<double>(size) / 1000000.0);
    } else {
      log_.info("Log %s: not stored by Orvel (HTTP %d), not sent again", name.c_str(), status);
    }
  }
  if (unreadable) retry_later();
  return stored;
}

Sent LogUploader::_load() {
  std::error_code ec;
  const auto status = fs::status(state_file_, ec);
  if (ec || !fs::exists(status)) return {};
  std::string why;
  if (!fs::is_regular_file(status)) {
    why = "not a file";
  } else if (fs::file_size(state_file_, ec) > MAX_STATE_BYTES || ec) {
    why = ec ? ec.message() : "too large";
  } else {
    std::ifstream in(state_file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      why = "unreadable";
    } else if (auto parsed = parse_json(text.str(), &why)) {
      if (parsed->is_object()) return std::move(parsed->as_object());
      why = "not a JSON object";
    }
  }
  log_.warning("State file %s holds no record of sent logs (%s): logs may be sent again",
               state_file_.c_str(), why.c_str());
  return {};
}

void LogUploader::_save() {
  const std::string text = to_json(sent_);
  const fs::path tmp = temporary_for(state_file_);
  // A temporary file left by a crashed run, or a link planted in its place, goes first; the
  // exclusive create then never writes through a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "cannot remove " + tmp.string());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
  try {
    try {
      write_all(fd, text);
      if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
    if (::rename(tmp.c_str(), state_file_.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot rename " + tmp.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename itself reaches the disk with the folder.
  const fs::path parent = state_file_.has_parent_path() ? state_file_.parent_path() : ".";
  const Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace orvel::logs
