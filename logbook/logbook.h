#pragma once
// Flight logs on request: the platform lists the logs of this drone ("logs.list") and fetches
// one of them ("logs.fetch"). Logs come from the shared log folder on the companion computer
// and from the flight controller's own storage, which is listed with LOG_REQUEST_LIST /
// LOG_ENTRY and copied out with LOG_REQUEST_DATA / LOG_DATA into a temporary file first.
// A fetched file is uploaded on the worker thread "orvel-edge-log-fetch", at most one at a time.
//
// Answers, on the "cmdack" channel like every module's:
//   {"v": 1, "type": "logs", "id", "sysid", "stage": "listed", "logs": [...],
//    "flight_controller", "armed"}
//   {..., "stage": "downloading", "progress", "bytes"}   while a flight-controller log arrives
//   {..., "stage": "uploading"}                           the worker starts the upload
//   {..., "stage": "failed", "code", "detail"}            a refusal or a failed fetch
// A stored upload is answered by the file itself. Refusals carry the request id as text; the
// replies of a running listing or fetch carry it as the envelope had it.
//
// Downloads keep a map of the 90-byte pieces held. The first request asks for the whole log;
// each further request asks for the first gap. The next request goes out as soon as the one in
// flight is known to be done (its last piece came, or all of its pieces did: an autopilot sends
// a range in order), or, when it brings nothing more, after a quiet time derived from the
// measured round trip and never longer than DATA_QUIET_S. A download that gets no new piece
// for DOWNLOAD_STALL_S fails.
//
// Everything runs on the main thread except the upload worker, which reads only what is fixed
// after construction and the autopilot's system id (kept in an atomic).

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "commands/module.h"
#include "commands/verifier.h"
#include "mavlink/link.h"
#include "mavlink/message.h"
#include "support/clock.h"
#include "support/fd.h"
#include "support/http.h"
#include "support/json.h"
#include "support/log.h"

namespace orvel::logbook {

inline constexpr std::array<std::string_view, 2> KINDS = {"logs.list", "logs.fetch"};
// A listing counts as quiet when no LOG_ENTRY came for longer than this.
inline constexpr double LIST_QUIET_S = 2.0;
// A listing always ends once it has run longer than this.
inline constexpr double LIST_TIMEOUT_S = 8.0;
// Most log entries in one "listed" reply.
inline constexpr std::size_t MAX_ENTRIES = 100;

// Bytes per LOG_DATA piece; offsets of accepted pieces are multiples of it.
inline constexpr std::uint32_t CHUNK = 90;
// Longest quiet before a request that brought nothing more is asked again.
inline constexpr double DATA_QUIET_S = 1.5;
// Shortest such quiet, however short the measured round trip.
inline constexpr double MIN_QUIET_S = 0.05;
// After this long without a new piece, the download fails.
inline constexpr double DOWNLOAD_STALL_S = 30.0;
// Least time between two "downloading" replies.
inline constexpr double PROGRESS_EVERY_S = 1.0;
// Seconds the upload of a fetched file may wait on the network at a time.
inline constexpr double UPLOAD_TIMEOUT_S = 300.0;

// What the module needs from the outside world besides its constructor arguments; tests
// replace any of it.
struct LogbookEnv {
  const Clock* clock = &SystemClock::instance();
  LogSink* log_sink = &StderrSink::instance();
  // Where downloads are kept until uploaded; empty for the system's temporary directory.
  std::filesystem::path temp_dir;
  // Writes one piece at an offset; ::pwrite unless a test needs a failing disk.
  std::function<ssize_t(int fd, const void* buf, std::size_t n, off_t offset)> pwrite;
  // Asks for the next gap only after DATA_QUIET_S of quiet, never on a finished request: the
  // older rule, kept so the benchmark can measure both on the same link.
  bool fixed_quiet = false;
};

class Logbook final : public commands::Module {
 public:
  using Answer = commands::Answer;
  using OwnKeys = std::function<std::set<std::string>()>;

  // `verifier` is the instance shared by all modules; it, `mav` and `http` must outlive the
  // module. `folder` is the shared log folder ("" for none); `share` switches the module on.
  // Without `own_keys` the only vehicle key is "edge_bridge:" + device_id. Nothing is read or
  // sent here.
  Logbook(mavlink::Sender& mav, Answer answer, commands::Verifier& verifier, std::string device_id,
          std::string server, std::string token, const std::string& folder, bool share,
          OwnKeys own_keys, HttpClient& http, LogbookEnv env = {});
  // Waits for a running upload worker, and deletes the file of a download in progress.
  ~Logbook() override;
  Logbook(const Logbook&) = delete;
  Logbook& operator=(const Logbook&) = delete;

  // True exactly for an object whose "body" is an object whose "kind" is text beginning with
  // "logs.".
  bool handles(std::string_view envelope) override;
  void on_envelope(std::string_view envelope) override;
  // Ends a listing that is due, and drives a download (requests, stall, progress).
  void tick(double now) override;
  // HEARTBEAT of the autopilot, LOG_ENTRY while listing, LOG_DATA while downloading.
  void on_message(const mavlink::Message& msg) override;
  // {"logs": share}
  Json hello() override;

  // The log entries of the shared folder, in the order of the walk. Files that vanish or
  // cannot be read during the walk are left out; nothing throws.
  std::vector<Json> folder_entries() const;

  // For tests and the statistics: whether a listing, a download or an upload runs now, and
  // whether a LOG_ENTRY reported a log's size.
  bool listing() const { return listing_.has_value(); }
  bool downloading() const { return download_.has_value(); }
  bool knows_log(std::uint16_t log) const { return sizes_.contains(log); }
  bool uploading() const { return worker_running_.load(); }
  // The temporary file of the download in progress ("" when none).
  std::string download_path() const { return download_ ? download_->path : std::string(); }

 private:
  struct FcLog {
    std::uint32_t size;
    std::uint32_t time_utc;
  };
  // A log file of the shared folder as the walk found it.
  struct FolderFile {
    std::string relative;  // with "/" separators
    std::string name;
    std::int64_t size;
    std::int64_t mtime_s;   // rounded to whole microseconds (halves to even)
    std::int64_t mtime_us;  // 0 to 999999
  };
  struct Listing {
    Json id;
    std::vector<std::pair<std::uint16_t, FcLog>> entries;  // by log id, first-heard order
    double started;
    double last;
    bool complete = false;
  };
  struct Download {
    Json id;
    std::uint16_t log;
    std::uint32_t size;
    Fd fd;
    std::string path;
    std::vector<std::uint8_t> got;  // one byte per piece: 1 once written
    std::uint64_t have = 0;
    double last;
    double progress_at;
    double reported;
    double started;
    std::size_t held_below = 0;  // every piece below this index is held
    // The request in flight: pieces [req_first, req_end), how many of them are still missing,
    // when it went out and whether a piece of it has come yet.
    std::size_t req_first = 0;
    std::size_t req_end = 0;
    std::size_t req_missing = 0;
    double req_at;
    bool req_heard = false;
    double last_piece_at = -1.0;
    // Smoothed delay from a request to its first piece, and between pieces; 0 until measured.
    double srtt = 0.0;
    double sgap = 0.0;
    std::uint64_t requests = 0;
  };

  void _reply(const Json& request_id, std::string_view stage, Json fields = Json::object());
  void _handle(const Json& envelope, const std::string& refusal_id);
  void _start_list(const Json& request_id);
  void _on_entry(const mavlink::Message& msg);
  void _finish_list();
  void _start_fetch(const Json& request_id, const std::string& entry);
  std::filesystem::path _folder_file(const std::string& relative) const;
  std::vector<FolderFile> _walk_folder() const;
  static Json folder_entry(const FolderFile& f);
  void _send_file(const Json& request_id, const std::filesystem::path& path, std::string name,
                  bool remove);
  void _upload(Json request_id, std::filesystem::path path, std::string name, bool remove);

  void _start_fc_download(const Json& request_id, std::uint16_t log);
  void _on_data(const mavlink::Message& msg);
  void _request_missing(double now);
  void _finish_download();
  void _fail_download(const std::string& code, const std::string& detail);
  double _quiet_s() const;
  void _send_request(std::uint32_t ofs, std::uint32_t count);

  std::optional<std::pair<std::uint8_t, std::uint8_t>> _target() const;

  mavlink::Sender* mav_;
  Answer answer_;
  commands::Verifier* verifier_;
  std::string device_id_;
  std::string server_;
  std::string token_;
  std::optional<std::filesystem::path> folder_;
  bool share_;
  OwnKeys own_keys_;
  HttpClient* http_;
  LogbookEnv env_;
  Logger log_;

  // The autopilot from its last HEARTBEAT: bit 16 set when known, system id in bits 8-15,
  // component id in bits 0-7. Read by the upload worker too, so it is replaced as a whole.
  std::atomic<std::uint32_t> target_{0};
  bool armed_ = false;
  std::optional<Listing> listing_;
  std::optional<Download> download_;
  std::thread thread_;
  std::atomic<bool> worker_running_{false};
  std::map<std::uint16_t, std::uint32_t> sizes_;
};

}  // namespace orvel::logbook
