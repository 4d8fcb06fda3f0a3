/*
 * Serves the platform's "logs." requests for one drone: listing the logs held by the flight
 * controller and by a shared folder, then uploading one of them. Envelopes are verified and
 * dispatched to listing or fetching, MAVLink messages feed the listing and the download, and
 * tick() finishes listings, asks again for missing pieces and reports progress. A
 * flight-controller log is downloaded piece by piece into a temporary file, then handed to a
 * worker thread that uploads it and removes it; a folder file goes to that thread directly. Only
 * one download or upload runs at a time, guarded by download_ and worker_running_, and every
 * outcome reaches the platform through answer_.
 */
#include "logbook/logbook.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <tuple>
#include <utility>

#include "commands/autopilot.h"
#include "commands/executor.h"
#include "commands/rejected.h"
#include "logs/upload.h"
#include "mavlink/messages.h"
#include "support/utc.h"

namespace orvel::logbook {

namespace fs = std::filesystem;
namespace m = orvel::mavlink;
using commands::Rejected;

namespace {

constexpr std::string_view PREFIX = "logs.";
// A request count with every bit set asks for the whole log; _send_request then counts every piece
// as part of that request.
constexpr std::uint32_t WHOLE_LOG = 0xFFFFFFFF;
// Bit 16 of target_ marks that an autopilot heartbeat has been heard; bits 8 to 15 hold its sysid
// and bits 0 to 7 its compid.
constexpr std::uint32_t KNOWN = 1u << 16;
constexpr const char* FETCH_THREAD = "orvel-edge-log-fetch";

// These texts go to the platform as the "detail" of a "failed" reply.
const char* const NOT_SHARED =
    "This drone does not share its logs (on the drone: orvel-edge share-logs on).";
const char* const NO_UPLOAD_KEY =
    "This drone has no upload key: enroll it again with orvel-edge 0.4 or later.";
const char* const BUSY = "The drone is already sending a log. Wait until it finishes.";
const char* const NO_FOLDER = "No log folder on this drone.";
const char* const NOT_IN_FOLDER = "This log is not in the shared folder.";
const char* const TOO_LARGE = "This log is larger than 100 MB.";
const char* const ARMED = "The drone is armed: logs are downloaded on the ground, after landing.";
const char* const NO_AUTOPILOT = "No flight controller connected to the agent.";
const char* const NOT_KNOWN = "List the logs again: this one is not known.";
const char* const EMPTY_LOG = "This log is empty on the flight controller.";
const char* const UNKNOWN = "Unknown log.";
const char* const STALLED =
    "The flight controller stopped sending the log. Check the link and try again.";
const char* const NOT_STORED = "Orvel did not store this file.";

// The text form of a request id for refusals: "" for the values python finds false.
std::string id_text(const Json* id) {
  // A null pointer and a falsy id both give "", so the refusal carries an empty id.
  return id == nullptr || is_falsy(*id) ? "" : text_form(*id);
}

// A modification time rounded to whole microseconds (halves to even): seconds, microseconds.
std::pair<std::int64_t, std::int64_t> round_to_micros(const struct timespec& t) {
  std::int64_t secs = t.tv_sec;
  std::int64_t micros = t.tv_nsec / 1000;
  const long rest = t.tv_nsec % 1000;
  // Halves round to even: 123456500 ns gives 123456 µs, and 123457500 ns gives 123458 µs.
  if (rest > 500 || (rest == 500 && micros % 2 == 1)) ++micros;
  // Rounding up can reach a whole second: 999999500 ns rounds to 1000000 µs, which becomes 0 µs of
  // the next second.
  if (micros >= 1000000) {
    micros -= 1000000;
    ++secs;
  }
  return {secs, micros};
}

Json fc_entry(std::uint16_t id, std::uint32_t size, std::uint32_t time_utc) {
  return Json::object(
      {{"entry", "fc:" + std::to_string(id)},
       {"name", "Log " + std::to_string(id)},
       {"where", "flight_controller"},
       {"size_bytes", size},
       {"time_utc",
        time_utc > 1000000000u ? Json(utc_text(static_cast<double>(time_utc))) : Json()}});
}

// Whether `base` is a proper ancestor of `path`; both absolute and normalised.
bool inside(const fs::path& base, const fs::path& path) {
  // Walks both paths component by component. With base /a/b, /a/b/c is inside, while /a/b itself
  // and /a/bc are not.
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    // A trailing separator leaves an empty last component.
    if (b->empty() && std::next(b) == base.end()) break;
    if (p == path.end() || *b != *p) return false;
  }
  // Something must remain after the base's components, and an empty trailing component does not
  // count, so the base itself is never inside.
  for (; p != path.end(); ++p)
    if (!p->empty()) return true;
  return false;
}

double round3(double x) {
  // Keeps three decimals for progress: 0.12345 becomes 123.45, nearbyint gives 123, and the result
  // is 0.123.
  return std::nearbyint(x * 1000.0) / 1000.0;
}

}  // namespace

Logbook::Logbook(mavlink::Sender& mav, Answer answer, commands::Verifier& verifier,
                 std::string device_id, std::string server, std::string token,
                 const std::string& folder, bool share, OwnKeys own_keys, HttpClient& http,
                 LogbookEnv env)
    : mav_(&mav),
      answer_(std::move(answer)),
      verifier_(&verifier),
      device_id_(std::move(device_id)),
      server_(std::move(server)),
      token_(std::move(token)),
      share_(share),
      own_keys_(std::move(own_keys)),
      http_(&http),
      env_(std::move(env)),
      log_("logbook", env_.log_sink) {
  // An empty folder leaves folder_ unset, so listings hold no folder files and "dir:" entries are
  // refused.
  if (!folder.empty()) folder_ = fs::path(folder);
  if (!own_keys_) {
    // Without own keys given, the only key accepted for verification is "edge_bridge:" followed by
    // the device id.
    own_keys_ = [key = "edge_bridge:" + device_id_] { return std::set<std::string>{key}; };
  }
  if (!env_.pwrite) env_.pwrite = ::pwrite;
}

Logbook::~Logbook() {
  // Waits for a running upload so the thread never outlives the object it uses.
  if (thread_.joinable()) thread_.join();
  // A download still in progress leaves a partial temporary file, which is removed here.
  if (download_) ::unlink(download_->path.c_str());
}

// ---- envelopes ----------------------------------------------------------------------------

bool Logbook::handles(std::string_view envelope) {
  return commands::envelope_kind_starts_with(envelope, PREFIX);
}

void Logbook::on_envelope(std::string_view envelope) {
  std::string refusal_id;
  try {
    const std::optional<Json> parsed = parse_json(envelope);
    // The core hands over only what handles() claimed; anything else is not answerable.
    if (!parsed || !parsed->is_object()) return;
    const Json* body = parsed->find("body");
    if (body == nullptr || !body->is_object()) return;
    // The id is taken before verification so that any refusal or dropped request can still name
    // it.
    refusal_id = id_text(body->find("id"));
    _handle(*parsed, refusal_id);
  } catch (const std::exception& e) {
    // Covers failures that are not refusals, such as a parse error or a failing reply; these are
    // only logged, with no answer.
    log_.error("Log request %s dropped: %s", commands::id_for_log(Json(refusal_id)).c_str(),
               e.what());
  }
}

void Logbook::_handle(const Json& envelope, const std::string& refusal_id) {
  try {
    // Verification comes first, so the sharing refusal is sent only for requests that verify; the
    // verified body is used from here on.
    const Json body = verifier_->verify(envelope, own_keys_(), std::nullopt, KINDS);
    if (!share_) throw Rejected("not_shared", NOT_SHARED);
    const Json* id = body.find("id");
    const Json request_id = id != nullptr ? *id : Json("");
    if (body.at("kind").as_string() == "logs.list") {
      _start_list(request_id);
      return;
    }
    std::string entry;
    if (const Json* args = body.find("args"); args != nullptr && args->is_object()) {
      // A present, non-null entry is turned into text whatever its JSON type, so a numeric entry
      // is read as its digits.
      if (const Json* e = args->find("entry"); e != nullptr && !e->is_null()) entry = text_form(*e);
    }
    _start_fetch(request_id, entry);
  } catch (const Rejected& r) {
    log_.warning("Log request %s refused: %s", commands::id_for_log(Json(refusal_id)).c_str(),
                 r.what());
    // A refusal answers with the id as text, whereas the stages that follow use the body's id as
    // it came.
    _reply(Json(refusal_id), "failed", Json::object({{"code", r.code()}, {"detail", r.detail()}}));
  }
}

void Logbook::_reply(const Json& request_id, std::string_view stage, Json fields) {
  const auto target = _target();
  Json reply = Json::object({{"v", 1},
                             {"type", "logs"},
                             {"id", request_id},
                             {"sysid", target ? Json(static_cast<int>(target->first)) : Json()},
                             {"stage", stage}});
  // The fields of the stage are added after the fixed keys.
  for (const auto& [key, value] : fields.as_object()) reply.set(key, value);
  answer_(reply);
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> Logbook::_target() const {
  // A single load gives a sysid and compid from the same heartbeat, even when the worker thread
  // replies while on_message stores a new one.
  const std::uint32_t t = target_.load();
  if ((t & KNOWN) == 0) return std::nullopt;
  // For example 0x10105 gives sysid 1 and compid 5.
  return std::make_pair(static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t));
}

Json Logbook::hello() {
  return Json::object({{"logs", share_}});
}

// ---- messages and ticks -------------------------------------------------------------------

void Logbook::on_message(const mavlink::Message& msg) {
  if (msg.id == m::Heartbeat::ID) {
    // Heartbeats from other components are ignored, so only the autopilot sets the target and the
    // armed state.
    if (!commands::is_autopilot_heartbeat(msg)) return;
    const auto hb = msg.as<m::Heartbeat>();
    target_.store(KNOWN | std::uint32_t{msg.sysid} << 8 | msg.compid);
    armed_ = (hb->base_mode & m::MAV_MODE_FLAG_SAFETY_ARMED) != 0;
  } else if (msg.id == m::LogEntry::ID) {
    // Entries and data are taken only while a listing or a download expects them; at other times
    // they are dropped.
    if (listing_) _on_entry(msg);
  } else if (msg.id == m::LogData::ID) {
    if (download_) _on_data(msg);
  }
}

void Logbook::tick(double now) {
  if (listing_) {
    const Listing& l = *listing_;
    const bool quiet = now - l.last > LIST_QUIET_S;
    // A listing ends when it has entries and the link has been quiet; when it has heard nothing
    // for twice the quiet time since it started; at the overall timeout; or once the autopilot
    // reports it complete.
    if ((quiet && !l.entries.empty()) || (quiet && now - l.started > 2 * LIST_QUIET_S) ||
        now - l.started > LIST_TIMEOUT_S || l.complete) {
      _finish_list();
    }
  }

  if (!download_) return;
  Download& d = *download_;
  // No new piece stored for too long ends the download. A quiet link without a stall only asks
  // again for what is missing.
  if (now - d.progress_at > DOWNLOAD_STALL_S) {
    _fail_download("stalled", STALLED);
  } else if (now - d.last > _quiet_s()) {
    _request_missing(now);
  }
  // download_ is checked again because the calls above can end the download.
  if (download_ && now - download_->reported > PROGRESS_EVERY_S) {
    Download& dl = *download_;
    dl.reported = now;
    // A log of no bytes is refused before it starts, so size is never 0 here.
    const double progress = round3(static_cast<double>(dl.have) / static_cast<double>(dl.size));
    _reply(dl.id, "downloading", Json::object({{"progress", progress}, {"bytes", dl.have}}));
  }
}

// ---- listing ------------------------------------------------------------------------------

void Logbook::_start_list(const Json& request_id) {
  const double now = env_.clock->monotonic();
  // A new listing replaces one in progress, whose request then gets no reply.
  listing_ = Listing{request_id, {}, now, now};
  // With no autopilot known nothing is asked, and tick ends the listing after twice the quiet time
  // with folder files only.
  if (const auto target = _target()) {
    m::LogRequestList r;
    r.target_system = target->first;
    r.target_component = target->second;
    r.start = 0;
    // Start 0 and end 0xFFFF ask for every log id.
    r.end = 0xFFFF;
    mav_->send(r);
  }
}

void Logbook::_on_entry(const mavlink::Message& msg) {
  const auto e = msg.as<m::LogEntry>();
  if (!e) return;
  Listing& l = *listing_;
  // A count of zero means the autopilot holds no logs, so the listing is complete at once.
  if (e->num_logs == 0) {
    l.complete = true;
    return;
  }
  l.last = env_.clock->monotonic();
  // Sizes outlive the listing: a later "fc:" fetch may only ask for ids seen here, and it uses the
  // size found here.
  sizes_[e->id] = e->size;
  const FcLog log{e->size, e->time_utc};
  auto it = std::find_if(l.entries.begin(), l.entries.end(),
                         [&](const auto& p) { return p.first == e->id; });
  // An entry sent twice replaces the one already held, so each id appears once.
  if (it != l.entries.end()) {
    it->second = log;
  } else {
    l.entries.emplace_back(e->id, log);
  }
  // Once as many distinct ids as the reported count have arrived, the next tick ends the listing.
  if (l.entries.size() >= e->num_logs) l.complete = true;
}

void Logbook::_finish_list() {
  Listing l = std::move(*listing_);
  listing_.reset();
  // The folder is walked when the listing ends, not when it starts.
  const std::vector<FolderFile> files = _walk_folder();

  // Newest first by the time text, entries without a time last, ties in the order found. The
  // text of a time orders as the time itself, so the sort compares numbers and only the
  // entries sent are written out.
  struct Item {
    bool has_time;
    std::int64_t s;
    std::int64_t us;
    bool fc;
    std::size_t index;
  };
  std::vector<Item> items;
  items.reserve(l.entries.size() + files.size());
  for (std::size_t i = 0; i < l.entries.size(); ++i) {
    const FcLog& log = l.entries[i].second;
    // Empty flight-controller logs are not offered, because a fetch of them would be refused.
    if (log.size == 0) continue;
    const bool timed = log.time_utc > 1000000000u;
    // An untimed entry sorts after every timed one, because has_time compares first.
    items.push_back({timed, timed ? log.time_utc : 0, 0, true, i});
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    items.push_back({true, files[i].mtime_s, files[i].mtime_us, false, i});
  // Flight-controller entries are pushed before folder files, and the stable sort keeps that order
  // for equal times.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.has_time, a.s, a.us) > std::tie(b.has_time, b.s, b.us);
  });
  // Only the newest MAX_ENTRIES are sent.
  if (items.size() > MAX_ENTRIES) items.resize(MAX_ENTRIES);

  Json logs = Json::array();
  for (const Item& item : items) {
    if (item.fc) {
      const auto& [id, log] = l.entries[item.index];
      logs.push_back(fc_entry(id, log.size, log.time_utc));
    } else {
      logs.push_back(folder_entry(files[item.index]));
    }
  }
  _reply(l.id, "listed",
         Json::object({{"logs", std::move(logs)},
                       {"flight_controller", _target().has_value()},
                       {"armed", armed_}}));
}

std::vector<Json> Logbook::folder_entries() const {
  std::vector<Json> out;
  for (const FolderFile& f : _walk_folder()) out.push_back(folder_entry(f));
  return out;
}

std::vector<Logbook::FolderFile> Logbook::_walk_folder() const {
  std::vector<FolderFile> out;
  if (!folder_) return out;
  std::error_code ec;
  if (!fs::is_directory(*folder_, ec)) return out;
  // A link whose target lies outside the folder is not offered: the fetch would refuse it,
  // and its size and time are not the platform's to see.
  const fs::path base = fs::weakly_canonical(fs::absolute(*folder_, ec), ec);
  if (ec) return out;

  // Depth first, each folder's files before its subfolders; links to folders are not
  // followed, so a link loop cannot trap the walk.
  struct Pending {
    fs::path dir;
    std::string relative;
  };
  // Each pending folder carries its path relative to the shared folder, which becomes the "dir:"
  // entry.
  std::vector<Pending> stack{{*folder_, ""}};
  while (!stack.empty()) {
    Pending here = std::move(stack.back());
    stack.pop_back();
    std::vector<Pending> subdirs;
    fs::directory_iterator it(here.dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;  // vanished or unreadable: nothing below it is listed
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      std::string name = path.filename().string();
      std::string relative = here.relative.empty() ? name : here.relative + "/" + name;
      std::error_code type_ec;
      // A link to a folder reports is_directory too; it is excluded here, then fails the
      // regular-file check below and is skipped.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        subdirs.push_back({path, std::move(relative)});
        continue;
      }
      if (!logs::has_log_suffix(name)) continue;
      if (it->is_symlink(type_ec)) {
        std::error_code link_ec;
        const fs::path target = fs::canonical(path, link_ec);
        // Only links need this check, because anything the walk reaches without a link already
        // lies inside the folder.
        if (link_ec || !inside(base, target)) continue;
      }
      struct stat st {};
      // One status read, links followed; a file gone since the listing is skipped.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto [secs, micros] = round_to_micros(st.st_mtim);
      out.push_back({std::move(relative), std::move(name), static_cast<std::int64_t>(st.st_size),
                     secs, micros});
    }
    if (ec) ec.clear();
    // Pushed in reverse, so the first subfolder found is popped and walked first.
    for (auto s = subdirs.rbegin(); s != subdirs.rend(); ++s) stack.push_back(std::move(*s));
  }
  return out;
}

Json Logbook::folder_entry(const FolderFile& f) {
  // The time is rebuilt from the rounded seconds and microseconds that were kept for sorting.
  return Json::object({{"entry", "dir:" + f.relative},
                       {"name", f.name},
                       {"where", "companion"},
                       {"size_bytes", f.size},
                       {"time_utc", utc_text(static_cast<double>(f.mtime_s) +
                                             static_cast<double>(f.mtime_us) * 1e-6)}});
}

// ---- fetch --------------------------------------------------------------------------------

void Logbook::_start_fetch(const Json& request_id, const std::string& entry) {
  // Both refusals come before any work, so nothing is downloaded that could not be uploaded.
  if (token_.empty() || server_.empty()) throw Rejected("no_upload_key", NO_UPLOAD_KEY);
  // The worker flag covers an upload still running after download_ has been cleared.
  if (download_ || worker_running_.load()) throw Rejected("busy", BUSY);
  if (entry.starts_with("dir:")) {
    const fs::path path = _folder_file(entry.substr(4));
    _send_file(request_id, path, path.filename().string(), false);
    return;
  }
  // digits is only used when the entry starts with "fc:"; any other entry, and "fc:" with no
  // digits, ends in the unknown refusal.
  const std::string_view digits = std::string_view(entry).substr(entry.starts_with("fc:") ? 3 : 0);
  if (entry.starts_with("fc:") && !digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Armed and autopilot refusals come before the id is checked.
    if (armed_) throw Rejected("armed", ARMED);
    if (!_target()) throw Rejected("no_autopilot", NO_AUTOPILOT);
    // Ids are 16 bits on the wire: a longer number names no log the autopilot reported.
    const std::string_view trimmed =
        digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // Checking the length first keeps stoul away from numbers too long to convert; 65536 and above
    // also fail the range test.
    if (trimmed.size() > 5 || std::stoul(std::string(trimmed)) > 0xFFFF)
      throw Rejected("bad_entry", NOT_KNOWN);
    _start_fc_download(request_id, static_cast<std::uint16_t>(std::stoul(std::string(trimmed))));
    return;
  }
  throw Rejected("bad_entry", UNKNOWN);
}

fs::path Logbook::_folder_file(const std::string& relative) const {
  if (!folder_) throw Rejected("bad_entry", NO_FOLDER);
  // A NUL would cut the path short at the system call, after the checks saw all of it.
  if (relative.find('\0') != std::string::npos) throw Rejected("bad_entry", NOT_IN_FOLDER);
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(*folder_, ec), ec);
  if (ec) throw Rejected("bad_entry", NOT_IN_FOLDER);
  // Every link resolved and every "." and ".." removed; an absolute `relative` replaces the
  // folder, and is then refused as lying outside it.
  const fs::path path = fs::weakly_canonical(fs::absolute(*folder_ / relative, ec), ec);
  if (ec || !inside(base, path) || !logs::has_log_suffix(path.filename().string()))
    throw Rejected("bad_entry", NOT_IN_FOLDER);
  struct stat st {};
  // stat follows links, so the target itself must be a regular file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Rejected("bad_entry", NOT_IN_FOLDER);
  if (static_cast<std::uint64_t>(st.st_size) > logs::MAX_BYTES)
    throw Rejected("too_large", TOO_LARGE);
  return path;
}

void Logbook::_send_file(const Json& request_id, const fs::path& path, std::string name,
                         bool remove) {
  // A worker that has ended is joined here, before its handle is replaced.
  if (thread_.joinable()) thread_.join();
  // Set before the thread starts, so a fetch arriving during the upload is refused as busy.
  worker_running_.store(true);
  try {
    thread_ = std::thread(&Logbook::_upload, this, request_id, path, std::move(name), remove);
  } catch (...) {
    worker_running_.store(false);
    // A failed start still removes a downloaded temporary file, so no file is left behind.
    if (remove) ::unlink(path.c_str());
    throw;
  }
  // Linux keeps the first 15 characters of a thread's name.
  ::pthread_setname_np(thread_.native_handle(), std::string(FETCH_THREAD, 0, 15).c_str());
}

void Logbook::_upload(Json request_id, fs::path path, std::string name, bool remove) {
  // Nothing may leave a thread: every outcome becomes a reply, and the file goes if asked.
  try {
    _reply(request_id, "uploading");
    try {
      // Runs on the worker thread: the upload blocks for up to UPLOAD_TIMEOUT_S without holding up
      // tick or message handling.
      const int status = logs::upload(*http_, server_, device_id_, token_, path, UPLOAD_TIMEOUT_S,
                                      name, text_form(request_id));
      // 201 and 409 both count as delivered and send no further reply; any other status is a
      // failure named after it, such as http_500.
      if (status != 201 && status != 409) {
        log_.warning("Log %s not stored by Orvel: HTTP %d", name.c_str(), status);
        _reply(request_id, "failed",
               Json::object({{"code", "http_" + std::to_string(status)}, {"detail", NOT_STORED}}));
      } else {
        log_.info("Log %s sent to Orvel", name.c_str());
      }
    } catch (const logs::UploadRefused& e) {
      log_.warning("Log %s refused by Orvel: %s", name.c_str(), e.what());
      _reply(request_id, "failed", Json::object({{"code", "refused"}, {"detail", e.what()}}));
    } catch (const std::exception& e) {
      log_.warning("Log %s not sent: %s", name.c_str(), e.what());
      _reply(request_id, "failed", Json::object({{"code", "network"}, {"detail", e.what()}}));
    }
  } catch (const std::exception& e) {
    log_.error("Log %s: answer failed: %s", name.c_str(), e.what());
  } catch (...) {
    log_.error("Log %s: answer failed", name.c_str());
  }
  // Only downloaded temporary files are removed; folder files are never touched.
  if (remove) {
    std::error_code ec;
    fs::remove(path, ec);  // already gone is no error
  }
  // Cleared last, so a new fetch cannot begin before the file is removed.
  worker_running_.store(false);
}

// ---- download from the flight controller --------------------------------------------------

void Logbook::_start_fc_download(const Json& request_id, std::uint16_t log) {
  const auto known = sizes_.find(log);
  // Only ids seen in a listing can be fetched, because the size comes from that listing.
  if (known == sizes_.end()) throw Rejected("bad_entry", NOT_KNOWN);
  const std::uint32_t size = known->second;
  if (size > logs::MAX_BYTES) throw Rejected("too_large", TOO_LARGE);
  // A log of no bytes has no piece to ask for and nothing to upload.
  if (size == 0) throw Rejected("bad_entry", EMPTY_LOG);

  std::error_code ec;
  fs::path dir = env_.temp_dir.empty() ? fs::temp_directory_path(ec) : env_.temp_dir;
  if (ec) dir = "/tmp";
  // The four characters of ".bin" are the suffix that mkstemps keeps after the six X's it
  // replaces.
  std::string path = (dir / "orvel-log-XXXXXX.bin").string();
  // Created exclusively, readable and writable by the owner only.
  Fd fd(::mkstemps(path.data(), 4));
  if (!fd) {
    const int err = errno;
    throw Rejected("disk", strf("The drone could not store the log: %s.", std::strerror(err)));
  }
  // Sized once; pieces are written in place as they come.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw Rejected("disk", strf("The drone could not store the log: %s.", std::strerror(err)));
  }
  const double now = env_.clock->monotonic();
  Download d;
  d.id = request_id;
  d.log = log;
  d.size = size;
  d.fd = std::move(fd);
  d.path = path;
  // One flag per piece, rounding up: if CHUNK were 90, a 1000-byte log would need (1000 + 89) / 90
  // = 12 pieces.
  d.got.assign((std::size_t{size} + CHUNK - 1) / CHUNK, 0);
  // Every timer starts now, so stall, quiet and progress are measured from the first request.
  d.last = d.progress_at = d.reported = d.started = now;
  download_ = std::move(d);
  log_.info("Downloading log %u (%u bytes) from the flight controller", log, size);
  _send_request(0, WHOLE_LOG);
  _reply(request_id, "downloading", Json::object({{"progress", 0.0}, {"bytes", 0}}));
}

void Logbook::_send_request(std::uint32_t ofs, std::uint32_t count) {
  Download& d = *download_;
  const auto target = _target();
  m::LogRequestData r;
  // Only called while a download runs, which _start_fetch begins only after an autopilot is known.
  r.target_system = target->first;
  r.target_component = target->second;
  r.id = d.log;
  r.ofs = ofs;
  r.count = count;
  d.req_first = ofs / CHUNK;
  // The range records which pieces this request covers, for timing and for knowing when it is
  // done. If CHUNK were 90, offset 180 with count 270 would cover pieces 2 to 4.
  d.req_end =
      count == WHOLE_LOG ? d.got.size() : std::min(d.got.size(), d.req_first + count / CHUNK);
  // Pieces already held in the range are not awaited, so req_missing counts only the gaps.
  d.req_missing = static_cast<std::size_t>(
      std::count(d.got.begin() + static_cast<std::ptrdiff_t>(d.req_first),
                 d.got.begin() + static_cast<std::ptrdiff_t>(d.req_end), 0));
  d.req_at = env_.clock->monotonic();
  // The next piece of this request gives the round-trip sample; the pieces after it give the
  // spacing.
  d.req_heard = false;
  d.requests += 1;
  mav_->send(r);
}

double Logbook::_quiet_s() const {
  const Download& d = *download_;
  // Until a round trip has been measured, the fixed quiet time applies.
  if (env_.fixed_quiet || d.srtt <= 0.0) return DATA_QUIET_S;
  // Room for the round trip and a few pieces' spacing, so a slow link is not asked twice.
  return std::clamp(2.0 * d.srtt + 4.0 * d.sgap, MIN_QUIET_S, DATA_QUIET_S);
}

void Logbook::_on_data(const mavlink::Message& msg) {
  const auto data = msg.as<m::LogData>();
  if (!data) return;
  Download& d = *download_;
  // Pieces of another log, empty pieces, pieces off the CHUNK grid and pieces past the end are
  // ignored.
  if (data->id != d.log || data->count == 0 || data->ofs % CHUNK != 0 || data->ofs >= d.size)
    return;
  const std::size_t index = data->ofs / CHUNK;
  const double now = env_.clock->monotonic();
  d.last = now;

  // Round trip and spacing, measured on the pieces of the request in flight.
  if (index >= d.req_first && index < d.req_end) {
    if (!d.req_heard) {
      const double sample = now - d.req_at;
      // A smoothed average with weight 1/8 on the new sample: 0.2 s smoothed and a 0.28 s sample
      // give 0.21 s.
      d.srtt = d.srtt <= 0.0 ? sample : 0.875 * d.srtt + 0.125 * sample;
      d.req_heard = true;
    } else if (d.last_piece_at >= 0.0) {
      const double gap = now - d.last_piece_at;
      d.sgap = d.sgap <= 0.0 ? gap : 0.875 * d.sgap + 0.125 * gap;
    }
    d.last_piece_at = now;
  }

  // Every piece but the last is full: a shorter one would leave a hole that is never asked
  // for again, so it is not taken.
  const std::uint32_t n = std::min(CHUNK, d.size - data->ofs);
  // A piece already held is not written again, so duplicates neither change the file nor count
  // twice.
  if (d.got[index] == 0 && data->count >= n) {
    const ssize_t written =
        env_.pwrite(d.fd.get(), data->data.data(), n, static_cast<off_t>(data->ofs));
    if (written != static_cast<ssize_t>(n)) {
      // A short write sets no errno, so it is reported as a full disk.
      const int err = written < 0 ? errno : ENOSPC;
      _fail_download("disk", strf("The drone could not store the log: %s.", std::strerror(err)));
      return;
    }
    d.got[index] = 1;
    d.have += n;
    d.progress_at = now;
    if (index >= d.req_first && index < d.req_end && d.req_missing > 0) d.req_missing -= 1;
    // Every piece has been stored once when have reaches size, so the download ends here rather
    // than at a tick.
    if (d.have >= d.size) {
      _finish_download();
      return;
    }
  }
  // The autopilot sends a range in order: once its last piece or all of its pieces are here,
  // nothing more of it is coming, and the next gap can be asked for at once.
  if (!env_.fixed_quiet && (index + 1 == d.req_end || d.req_missing == 0)) _request_missing(now);
}

void Logbook::_request_missing(double now) {
  Download& d = *download_;
  while (d.held_below < d.got.size() && d.got[d.held_below] != 0) ++d.held_below;
  const std::size_t first = d.held_below;
  // No gap left means the whole log is here.
  if (first == d.got.size()) {
    _finish_download();
    return;
  }
  const auto next_held =
      std::find(d.got.begin() + static_cast<std::ptrdiff_t>(first), d.got.end(), std::uint8_t{1});
  // Asks only for the first run of missing pieces: with got 1 1 0 0 1 0, first is 2 and end is 4,
  // giving offset 2×CHUNK and count 2×CHUNK.
  const std::size_t end = static_cast<std::size_t>(next_held - d.got.begin());
  // Counts as activity, so tick waits a full quiet time before asking again.
  d.last = now;
  _send_request(static_cast<std::uint32_t>(first * CHUNK),
                static_cast<std::uint32_t>((end - first) * CHUNK));
}

void Logbook::_finish_download() {
  Download d = std::move(*download_);
  // Cleared before anything else, so a failure further on cannot leave a finished download in
  // place.
  download_.reset();
  // The write descriptor is closed before the file is reopened for reading and handed to the
  // worker.
  d.fd.reset();
  const auto target = _target();
  m::LogRequestEnd end;
  end.target_system = target->first;
  end.target_component = target->second;
  // Tells the autopilot that the transfer is over.
  mav_->send(end);
  log_.info("Log %u downloaded (%.1f MB in %.0f s)", d.log, d.size / 1000000.0,
            env_.clock->monotonic() - d.started);
  std::string ext = ".bin";
  if (Fd in(::open(d.path.c_str(), O_RDONLY | O_CLOEXEC)); in) {
    char magic[4] = {};
    // A file that starts with "ULog" is named .ulg; anything else, or a file that cannot be read,
    // keeps .bin.
    if (::pread(in.get(), magic, sizeof magic, 0) == 4 && std::memcmp(magic, "ULog", 4) == 0)
      ext = ".ulg";
  }
  try {
    // The name reaches the platform as log_ followed by the id, for example log_7.ulg.
    _send_file(d.id, d.path, "log_" + std::to_string(d.log) + ext, true);
  } catch (const std::exception& e) {
    // No thread could be started: the file is gone (see _send_file), and the platform learns.
    _reply(d.id, "failed", Json::object({{"code", "network"}, {"detail", e.what()}}));
  }
}

void Logbook::_fail_download(const std::string& code, const std::string& detail) {
  Download d = std::move(*download_);
  download_.reset();
  d.fd.reset();
  ::unlink(d.path.c_str());
  const auto target = _target();
  m::LogRequestEnd end;
  end.target_system = target->first;
  end.target_component = target->second;
  mav_->send(end);
  log_.warning("Log %u download failed: %s", d.log, detail.c_str());
  // The reply carries the same code and detail that were logged, for example "stalled" with its
  // text.
  _reply(d.id, "failed", Json::object({{"code", code}, {"detail", detail}}));
}

}  // namespace orvel::logbook
