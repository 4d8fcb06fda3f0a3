/*
 * Runs the onboard camera. tick starts and stops a capture process according to the settings and
 * the vehicle's arm state, taken from autopilot heartbeats. A reader thread per process splits the
 * process's output into images, which are tagged with the latest position and put in a bounded
 * queue; an uploader thread drains that queue to the server, backing off on failures. Signed
 * "camera." envelopes are verified and then either change the settings or grab one frame on a
 * worker thread, with replies going through answer_. mutex_ guards the state shared with these
 * threads, and hello, state_changed and hello_sent report the capture state.
 */
#include "camera/camera.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "camera/ffmpeg.h"
#include "camera/upload.h"
#include "commands/autopilot.h"
#include "commands/rejected.h"
#include "mavlink/messages.h"

namespace orvel::camera {

namespace m = orvel::mavlink;

double round_to(double value, int decimals) {
  // Non-finite values are returned unchanged. Because printf rounds the exact binary value,
  // round_to(1.005, 2) gives 1.0: the stored double lies just below 1.005.
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value, ties to even; reading the text back gives the
  // nearest double to the rounded decimal.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

// Characters are counted by UTF-8 lead bytes, so a cut never splits a multi-byte sequence. For
// "héllo" with n=2, 'h' and 'é' are counted, and the third character starts at byte 3, giving
// "hé". With n=0, any non-empty text gives "".
std::string cut_text(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes of UTF-8 do not start a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

namespace {

std::string first_word(const std::string& s) {
  // Without a space, the whole string is returned. This makes "connecting 1/3" and "connecting
  // 2/3" count as the same state.
  return s.substr(0, s.find(' '));
}

std::string request_id_of(const Json* body) {
  // The id is read before verification, so even a refused request is answered with its id. A
  // missing, falsy or non-object body gives "".
  if (body == nullptr || is_falsy(*body) || !body->is_object()) return "";
  const Json* id = body->find("id");
  return id == nullptr || is_falsy(*id) ? "" : text_form(*id);
}

}  // namespace

Camera::Camera(std::optional<CameraSettings> settings, commands::Answer answer,
               commands::Verifier& verifier, std::string device_id, std::string server,
               std::string token, OwnKeys own_keys, CameraHooks hooks)
    : answer_(std::move(answer)),
      verifier_(&verifier),
      device_id_(std::move(device_id)),
      server_(std::move(server)),
      token_(std::move(token)),
      own_keys_(std::move(own_keys)),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock != nullptr ? hooks_.clock : &SystemClock::instance()),
      log_("camera", hooks_.log_sink) {
  // Missing settings become the defaults, and both are clamped.
  settings_ = settings.value_or(CameraSettings{}).clamped();
  // Capture needs a source, a server and a token; without any one of them the camera stays off for
  // the whole life of this object.
  enabled_ = !settings_.source.empty() && !server_.empty() && !token_.empty();
  if (!own_keys_) {
    // By default, the only accepted key is "edge_bridge:" followed by the device id.
    own_keys_ = [key = "edge_bridge:" + device_id_] { return std::set<std::string>{key}; };
  }
  if (hooks_.starter == nullptr) hooks_.starter = &PosixProcessStarter::instance();
  if (!hooks_.uploader) {
    HttpClient* http = hooks_.http;
    if (http == nullptr) {
      // own_http_ keeps the client alive, because the uploader lambda captures only a raw pointer
      // to it.
      own_http_ = std::make_unique<CurlHttpClient>();
      http = own_http_.get();
    }
    hooks_.uploader = [http](const std::string& server_url, const std::string& id,
                             const std::string& key, const std::string& image, const Json& meta) {
      upload_frame(*http, server_url, id, key, image, meta);
    };
  }
  if (!hooks_.grab) {
    hooks_.grab = [program = hooks_.program, starter = hooks_.starter](const CameraSettings& s) {
      return grab_one(s, 20.0, program, *starter);
    };
  }
  if (!hooks_.webp_ok) {
    hooks_.webp_ok = [program = hooks_.program, starter = hooks_.starter] {
      return has_webp(program, *starter);
    };
  }
  // WebP support is checked once, here; _apply checks again on every change.
  if (enabled_ && settings_.format == "webp" && !hooks_.webp_ok()) {
    log_.warning("Camera: this ffmpeg has no WebP encoder (libwebp): sending JPEG instead");
    settings_.format = "jpeg";
  }
  state_ = enabled_ ? "waiting" : "off";
  // The uploader thread runs only when hooks_.start_uploader is set; without it, the queue empties
  // only through direct calls to flush.
  if (enabled_ && hooks_.start_uploader) {
    uploader_thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), UPLOAD_THREAD + 11);
      _upload_loop();
    });
  }
  if (enabled_) {
    log_.info("Camera %s: one %s frame every %s s, %lld px wide, quality %lld",
              settings_.source.c_str(), settings_.format.c_str(),
              format_g(settings_.every_s).c_str(), static_cast<long long>(settings_.width),
              static_cast<long long>(settings_.quality));
  }
}

// The order matters. The uploader thread is joined first. The process is stopped before waiting
// for the workers, because a reader thread returns only when read_output reports no more data, and
// workers still use this until the count reaches zero.
Camera::~Camera() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_cv_.notify_all();
  if (uploader_thread_.joinable()) uploader_thread_.join();
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(mutex_);
    proc = std::move(proc_);
  }
  if (proc) proc->stop(STOP_GRACE_S);
  join_workers();
}

// ---- threads

void Camera::_spawn_worker(const char* name, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    // The count grows before the thread exists, so join_workers cannot see zero while a thread is
    // starting. If thread creation throws, the count is undone and the error goes on to the
    // caller.
    ++workers_;
  }
  try {
    std::thread([this, name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name + 11);
      try {
        body();
      } catch (const std::exception& e) {
        log_.error("Camera worker failed: %s", e.what());
      }
      // The last touch of `this`: the destructor may go on once the count is zero.
      std::lock_guard lock(mutex_);
      if (--workers_ == 0) workers_cv_.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --workers_;
    throw;
  }
}

void Camera::join_workers() {
  std::unique_lock lock(mutex_);
  // There is no timeout: this waits until every worker has ended.
  workers_cv_.wait(lock, [this] { return workers_ == 0; });
}

// ---- vehicle state

void Camera::on_message(const mavlink::Message& msg) {
  if (msg.id == m::Heartbeat::ID) {
    // Only autopilot heartbeats count; other components' heartbeats would give a wrong arm state
    // and sysid.
    if (!commands::is_autopilot_heartbeat(msg)) return;
    const auto hb = msg.as<m::Heartbeat>();
    const bool armed = (hb->base_mode & m::MAV_MODE_FLAG_SAFETY_ARMED) != 0;
    // The moment of disarming is kept so capture can go on for STOP_AFTER_DISARM_S after it.
    if (armed_ && !armed) disarmed_at_ = now_mono();
    std::lock_guard lock(mutex_);
    sysid_ = msg.sysid;
    armed_ = armed;
  } else if (msg.id == m::GlobalPositionInt::ID) {
    const auto p = msg.as<m::GlobalPositionInt>();
    if (!p) return;
    Position pos;
    // MAVLink sends degrees times 1e7 and millimetres, so relative_alt 12345 gives 12.35 m.
    pos.lat_deg = p->lat / 1e7;
    pos.lon_deg = p->lon / 1e7;
    pos.alt_m_agl = round_to(p->relative_alt / 1000.0, 2);
    // 65535 marks an unknown heading in MAVLink, so the heading then stays empty. Otherwise it is
    // in hundredths of a degree.
    if (p->hdg != 65535) pos.heading_deg = round_to(p->hdg / 100.0, 1);
    const double vx = p->vx, vy = p->vy;
    // vx=300 and vy=400 (cm/s) give 500/100 = 5.0 m/s.
    pos.ground_speed_mps = round_to(std::sqrt(vx * vx + vy * vy) / 100.0, 2);
    // A monotonic stamp lets _tag_locked work out the age of the position.
    pos.at = now_mono();
    std::lock_guard lock(mutex_);
    position_ = pos;
  }
}

// ---- envelopes

bool Camera::handles(std::string_view envelope) {
  return commands::envelope_kind_starts_with(envelope, "camera.");
}

void Camera::on_envelope(std::string_view envelope) {
  on_envelope(envelope, std::nullopt);
}

void Camera::on_envelope(std::string_view envelope, std::optional<double> now) {
  std::string request_id;
  try {
    const std::optional<Json> parsed = parse_json(envelope);
    // Input that is not an object, or a body that is present but not an object, is dropped without
    // a reply.
    if (!parsed || !parsed->is_object()) return;
    const Json* raw_body = parsed->find("body");
    if (raw_body != nullptr && !is_falsy(*raw_body) && !raw_body->is_object()) return;
    request_id = request_id_of(raw_body);
    try {
      // Verification comes before the on/off check, so only a verified request learns that the
      // camera is off.
      const Json body = verifier_->verify(*parsed, own_keys_(), now, KINDS);
      if (!enabled_) {
        throw commands::Rejected(
            "camera_off",
            "The camera is off on this drone (on the drone: orvel-edge camera on <source>).");
      }
      const Json* kind = body.find("kind");
      if (kind != nullptr && kind->is_string() && kind->as_string() == "camera.set") {
        const Json* args = body.find("args");
        if (args != nullptr && !is_falsy(*args) && !args->is_object()) {
          throw commands::Rejected("bad_args", "The camera settings must be a JSON object.");
        }
        // Missing args leave the settings unchanged, but the call still clears a capture pause.
        _apply(args == nullptr || is_falsy(*args) ? Json::object() : *args);
        // The reply carries the whole camera block of hello(), state and counts included.
        _reply(request_id, "applied", Json::object({{"settings", hello().at("camera")}}));
      } else {
        _snap(request_id);
      }
    } catch (const commands::Rejected& r) {
      log_.warning("Camera request %s refused: %s", request_id.c_str(), r.detail().c_str());
      _reply(request_id, "failed",
             Json::object({{"code", r.code()}, {"detail", cut_text(r.detail(), 200)}}));
    }
  } catch (const std::exception& e) {
    // Nothing may leave a module; a failure of the outside (own_keys, the answer, memory) is
    // logged and the envelope dropped.
    log_.error("Camera request %s dropped: %s", request_id.c_str(), e.what());
  }
}

void Camera::_apply(const Json& args) {
  Json merged = settings_.to_json();
  // Only these five keys are merged, and null values keep the current setting.
  for (const char* name : {"active", "every_s", "format", "width", "quality"}) {
    const Json* value = args.find(name);
    if (value != nullptr && !value->is_null()) merged.set(name, *value);
  }
  const Json* format = merged.find("format");
  if (format->is_string() && format->as_string() == "webp" && !hooks_.webp_ok())
    merged.set("format", "jpeg");
  CameraSettings next;
  try {
    next = CameraSettings::from_dict(merged);
  } catch (const std::invalid_argument& e) {
    // The settings are validated as a whole, so a bad value in any key rejects the whole change.
    throw commands::Rejected("bad_args",
                             std::string("Cannot apply the settings: ") + e.what() + ".");
  }
  const bool differ = next != settings_;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    settings_ = next;
    held = proc_ != nullptr;
    // A camera.set also ends a pause set after refused uploads.
    paused_until_ = 0.0;
  }
  // A running process with changed settings is stopped; a later tick starts it again with the new
  // ones.
  if (differ && held) _stop("waiting");
}

void Camera::_snap(const std::string& request_id) {
  const double now = now_mono();
  // last_snap_ moves only when a request is accepted, so rejected requests do not extend the wait.
  if (now - last_snap_ < SNAP_EVERY_S)
    throw commands::Rejected("too_often", "One frame per second at most.");
  last_snap_ = now;
  _reply(request_id, "snapping");
  // The worker gets a copy of the settings, so a camera.set made meanwhile does not change this
  // grab.
  const CameraSettings s = settings_;
  _spawn_worker(SNAP_THREAD, [this, s, request_id] {
    std::string image;
    try {
      image = hooks_.grab(s);
    } catch (const std::exception& e) {
      _reply(request_id, "failed",
             Json::object({{"code", "camera"}, {"detail", cut_text(e.what(), 200)}}));
      return;
    }
    _queue(std::move(image), "request");
  });
}

void Camera::_reply(const std::string& request_id, const std::string& stage, Json extra) {
  Json sysid;
  {
    std::lock_guard lock(mutex_);
    // sysid is null until an autopilot heartbeat is seen.
    if (sysid_) sysid = *sysid_;
  }
  Json reply = Json::object(
      {{"v", 1}, {"type", "camera"}, {"id", request_id}, {"sysid", sysid}, {"stage", stage}});
  if (extra.is_object())
    for (const auto& [key, value] : extra.as_object()) reply.set(key, value);
  answer_(reply);
}

// ---- capture cycle

void Camera::tick(double now) {
  if (!enabled_) return;
  double paused_until;
  {
    std::lock_guard lock(mutex_);
    paused_until = paused_until_;
  }
  const bool recent_disarm = disarmed_at_ && now - *disarmed_at_ < STOP_AFTER_DISARM_S;
  // Capture is wanted when it is active and not paused, and the vehicle is armed, ground capture
  // is on, or it was disarmed less than STOP_AFTER_DISARM_S ago.
  const bool wanted =
      settings_.active && now >= paused_until && (armed_ || settings_.ground || recent_disarm);
  const bool running = proc_ != nullptr && !proc_->exited();
  if (wanted) {
    if (!running && now >= retry_at_) {
      // A process that has exited is only recorded here, and a retry time is set; the restart
      // comes on a later tick.
      if (proc_ != nullptr)
        _ended(now);
      else
        _start();
    }
    return;
  }
  const std::string next = settings_.active && now >= paused_until ? "waiting" : "paused";
  if (proc_ != nullptr) {
    _stop(next);
    return;
  }
  std::lock_guard lock(mutex_);
  // Only an idle state is changed; "error" and "off" stay until something starts or stops capture.
  if (state_ == "waiting" || state_ == "paused") state_ = next;
}

void Camera::_start() {
  {
    std::lock_guard lock(mutex_);
    attempts_ += 1;
    // attempts_ counts starts without an image; the first start shows "capturing", and later ones
    // show "connecting".
    state_ = attempts_ > 1 ? "connecting" : "capturing";
  }
  std::shared_ptr<Process> proc;
  try {
    proc = hooks_.starter->start(ffmpeg_command(settings_, 0, hooks_.program));
  } catch (const std::exception& e) {
    // A start that fails is retried only after RETRY_LATER_S.
    retry_at_ = now_mono() + RETRY_LATER_S;
    std::lock_guard lock(mutex_);
    last_error_ = cut_text(std::string("ffmpeg did not start: ") + e.what(), 200);
    state_ = "error";
    return;
  }
  {
    std::lock_guard lock(mutex_);
    proc_ = proc;
  }
  // The reader holds its own shared_ptr, so the process outlives a _stop that clears proc_.
  _spawn_worker(READ_THREAD, [this, proc] { _read(proc); });
}

void Camera::_read(std::shared_ptr<Process> proc) {
  std::string buffer;
  std::unique_ptr<char[]> chunk(new char[READ_CHUNK]);
  for (;;) {
    const std::optional<std::size_t> n = proc->read_output(chunk.get(), READ_CHUNK);
    // The loop ends when read_output reports no data or end of output.
    if (!n || *n == 0) return;
    buffer.append(chunk.get(), *n);
    if (buffer.size() > READ_BUFFER_MAX) {
      // No image this large will be kept anyway; release the memory too.
      std::string().swap(buffer);
      continue;
    }
    for (std::string& image : split_frames(buffer)) {
      {
        std::lock_guard lock(mutex_);
        // The continue stays inside the locked block, so the image is skipped and never queued.
        if (proc_ != proc) continue;  // stopped or replaced: not this capture's any more
        // The first image resets the start attempts and clears the error.
        attempts_ = 0;
        state_ = "capturing";
        last_error_.clear();
      }
      _queue(std::move(image), "timer");
    }
  }
}

void Camera::_ended(double now) {
  std::string text;
  try {
    text = proc_->error_text();
  } catch (const std::exception&) {
    text.clear();
  }
  std::string line = last_line(text);
  // The last line of the process's error output becomes the error; when there is none, a fixed
  // text is used.
  if (line.empty()) line = "the camera stream ended";
  line = cut_text(line, 200);
  double wait;
  {
    std::lock_guard lock(mutex_);
    last_error_ = line;
    proc_.reset();
    // Failed starts are retried after OPEN_RETRY_S, showing for example "connecting 1/N". Once
    // attempts_ reaches OPEN_ATTEMPTS, the wait becomes RETRY_LATER_S and the count starts over.
    if (attempts_ < OPEN_ATTEMPTS) {
      wait = OPEN_RETRY_S;
      state_ = "connecting " + std::to_string(attempts_) + "/" + std::to_string(OPEN_ATTEMPTS);
    } else {
      wait = RETRY_LATER_S;
      state_ = "error";
      attempts_ = 0;
    }
  }
  retry_at_ = now + wait;
  log_.warning("Camera: %s; trying again in %s s", line.c_str(), format_g(wait).c_str());
}

void Camera::_stop(const std::string& next_state) {
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(mutex_);
    proc = std::move(proc_);
    proc_.reset();
  }
  // The process is stopped outside the lock, since stop may wait up to STOP_GRACE_S. A reader
  // running meanwhile sees proc_ no longer matching and drops its images.
  if (proc && !proc->exited()) proc->stop(STOP_GRACE_S);
  std::lock_guard lock(mutex_);
  state_ = next_state;
  attempts_ = 0;
}

void Camera::close() {
  if (enabled_) _stop("off");
}

// ---- queue and tags

void Camera::_queue(std::string image, const char* trigger) {
  {
    std::lock_guard lock(mutex_);
    // A frame that is too large is counted and kept out of the queue, and it takes no sequence
    // number. 1234567 bytes shows as "1234 kB".
    if (image.size() > MAX_BYTES) {
      too_large_ += 1;
      last_error_ = "frame of " + std::to_string(image.size() / 1000) + " kB is over " +
                    std::to_string(MAX_BYTES / 1000) + " kB: lower the quality or the width";
      return;
    }
    seq_ += 1;
    // When the queue is full, the oldest frame gives way to the newest.
    if (queue_.size() >= QUEUE_MAX) {
      dropped_ += 1;
      queue_.pop_front();
    }
    queue_.push_back({std::move(image), _tag_locked(trigger)});
    wake_ = true;
  }
  // The notify comes after the lock is released, so the uploader can take the lock at once.
  wake_cv_.notify_all();
}

// The caller must hold mutex_, because the sequence number, settings, sysid and position are read
// without locking here.
Json Camera::_tag_locked(const char* trigger) {
  const double mono = now_mono();
  Json meta = Json::object({{"seq", seq_},
                            {"trigger", trigger},
                            {"captured_at", clock_->wall()},
                            {"format", settings_.format == "webp" ? "webp" : "jpeg"},
                            {"camera_angle_deg", settings_.angle_deg},
                            {"hfov_deg", settings_.hfov_deg},
                            {"sysid", sysid_ ? Json(*sysid_) : Json()},
                            {"armed", armed_}});
  if (position_) {
    const Position& p = *position_;
    meta.set("lat_deg", p.lat_deg);
    meta.set("lon_deg", p.lon_deg);
    meta.set("alt_m_agl", p.alt_m_agl);
    meta.set("heading_deg", p.heading_deg ? Json(*p.heading_deg) : Json());
    meta.set("ground_speed_mps", p.ground_speed_mps);
    // A position stamped at 100.0 and a frame at 103.456 give an age of 3.46. The tag is stale
    // beyond STALE_TAG_S, or always when no position has arrived yet.
    const double age = round_to(mono - p.at, 2);
    meta.set("position_age_s", age);
    meta.set("stale", age > STALE_TAG_S);
  } else {
    meta.set("stale", true);
  }
  return meta;
}

// ---- upload

double Camera::flush() {
  // The queue is drained until it is empty, which returns 0, or until an upload error, which
  // returns the delay before the next try.
  for (;;) {
    Frame frame;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return 0.0;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      hooks_.uploader(server_, device_id_, token_, frame.image, frame.meta);
      std::lock_guard lock(mutex_);
      sent_ += 1;
      backoff_ = 1.0;
    } catch (const FrameRefused& r) {
      // 401, 402 and 403 bar the device; other refusals lose only this frame, counted as failed,
      // and the loop goes on.
      const bool barred = r.status == 401 || r.status == 402 || r.status == 403;
      std::string error;
      {
        std::lock_guard lock(mutex_);
        failed_ += 1;
        last_error_ = "Orvel refused the frame (" +
                      (r.code.empty() ? std::to_string(r.status) : cut_text(r.code, 100)) + ")";
        if (barred) {
          // The frames waiting would be refused the same way; they are counted, not lost
          // without a trace.
          dropped_ += static_cast<std::int64_t>(queue_.size());
          queue_.clear();
          // tick reads paused_until_, so capture stops too, not only uploads.
          paused_until_ = now_mono() + REFUSED_BACKOFF_S;
        }
        error = last_error_;
      }
      if (barred) {
        log_.warning("Camera: %s; capture paused for %s s", error.c_str(),
                     format_g(REFUSED_BACKOFF_S).c_str());
      }
    } catch (const std::exception& e) {
      // The delays run 1, 2, 4, 8, 16, 30, 30 s. The cap on backoff_ keeps the doubling finite.
      const double delay = std::min(backoff_, 30.0);
      backoff_ = std::min(backoff_ * 2, 1e6);
      std::lock_guard lock(mutex_);
      failed_ += 1;
      last_error_ = cut_text(std::string("upload failed: ") + e.what(), 200);
      if (queue_.size() < QUEUE_MAX) {
        // The frame goes back to the front, so upload order is kept.
        queue_.push_front(std::move(frame));
      } else {
        // Newer frames filled the queue meanwhile: this one is lost, and counted so.
        dropped_ += 1;
      }
      return delay;
    }
  }
}

void Camera::_upload_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // On a one-second timeout flush runs anyway, so queued frames are retried at least once a
    // second.
    wake_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return wake_ || stopping_; });
    if (stopping_) return;
    wake_ = false;
    lock.unlock();
    const double delay = flush();
    lock.lock();
    if (delay > 0) {
      // During a backoff only stopping ends the wait early; new frames do not cut it short.
      wake_cv_.wait_for(lock, std::chrono::duration<double>(delay), [this] { return stopping_; });
    }
  }
}

// ---- hello and state

Json Camera::public_settings() const {
  // This takes the lock itself, so hello calls it before taking the non-recursive mutex_.
  std::lock_guard lock(mutex_);
  return Json::object({{"active", settings_.active},
                       {"every_s", settings_.every_s},
                       {"min_s", settings_.min_s},
                       {"format", settings_.format},
                       {"width", settings_.width},
                       {"quality", settings_.quality},
                       {"skip_same", settings_.skip_same}});
}

Json Camera::hello() {
  if (!enabled_) return Json::object({{"camera", Json::object({{"on", false}})}});
  Json camera = Json::object({{"on", true}});
  const Json pub = public_settings();
  std::lock_guard lock(mutex_);
  // The state sent is recorded here; hello_sent makes it the reported state.
  hello_state_ = state_;
  camera.set("state", state_);
  for (const auto& [key, value] : pub.as_object()) camera.set(key, value);
  camera.set("sent", sent_);
  camera.set("dropped", dropped_);
  camera.set("too_large", too_large_);
  camera.set("failed", failed_);
  camera.set("error", cut_text(last_error_, 200));
  return Json::object({{"camera", camera}});
}

bool Camera::state_changed() {
  if (!enabled_) return false;
  std::lock_guard lock(mutex_);
  // Only the first word counts, so "connecting 1/3" becoming "connecting 2/3" is no change. Before
  // any hello the reported state is "", so any state counts as a change.
  return first_word(state_) != first_word(reported_state_.value_or(""));
}

void Camera::hello_sent() {
  // The state that went out in that hello: a change since then is still to be reported.
  reported_state_ = hello_state_;
}

std::string Camera::state() const {
  // Each of these accessors copies under the lock, so callers on other threads get a consistent
  // value.
  std::lock_guard lock(mutex_);
  return state_;
}
CameraSettings Camera::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}
std::map<std::string, std::int64_t> Camera::counts() const {
  std::lock_guard lock(mutex_);
  return {{"sent", sent_}, {"dropped", dropped_}, {"too_large", too_large_}, {"failed", failed_}};
}
std::string Camera::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}
std::size_t Camera::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}
std::vector<Json> Camera::queued_tags() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> tags;
  for (const Frame& f : queue_) tags.push_back(f.meta);
  return tags;
}
double Camera::paused_until() const {
  std::lock_guard lock(mutex_);
  return paused_until_;
}

}  // namespace orvel::camera
