/*
 * Builds a Logbook wired to fakes so tests can drive it step by step: a clock moved by hand, a
 * sender that records each outgoing payload, an HTTP client that records posts and can hold them,
 * and a verifier keyed to the test signer. Inbound MAVLink is made by encoding a message into a
 * frame and parsing it back. Tests build signed envelopes, route them through the same claim check
 * the core uses, feed messages and advance time, and each advance ticks the book once. Replies
 * arrive through a callback and are kept under a mutex, since the upload worker also calls it.
 */
#pragma once
// A Logbook on a fake clock with a recording MAVLink sender, a recording HTTP client and the
// test signer's key, plus helpers that speak to it as the platform and the autopilot would.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/verifier.h"
#include "logbook/logbook.h"
#include "mavlink/frame.h"
#include "mavlink/link.h"
#include "mavlink/messages.h"
#include "support/http.h"
#include "tests/commands/signing.h"
#include "tests/logs/files.h"
#include "tests/testkit/testkit.h"

namespace orvel::logbook::testing {

namespace m = orvel::mavlink;
using logs::testing::TempDir;

template <class T>
m::Message message(const T& msg, uint8_t sysid = 1, uint8_t compid = 1) {
  // 255 bytes is the largest MAVLink payload, so any message fits.
  uint8_t buf[255] = {};
  const size_t n = msg.encode(buf);
  m::Parser parser;
  // Going through the frame encoder and the parser gives a Message exactly as a received frame
  // would, with the given system and component ids.
  parser.push(m::encode_frame(T::ID, {buf, n}, sysid, compid, 0));
  return *parser.next();
}

inline m::Message heartbeat(bool armed = false, uint8_t sysid = 1, uint8_t compid = 1,
                            uint8_t type = m::MAV_TYPE_QUADROTOR) {
  m::Heartbeat hb;
  hb.type = type;
  hb.autopilot = m::MAV_AUTOPILOT_PX4;
  // Armed sets only the safety-armed flag in base_mode, and every other mode bit stays clear.
  hb.base_mode = armed ? m::MAV_MODE_FLAG_SAFETY_ARMED : 0;
  return message(hb, sysid, compid);
}

inline m::Message entry(uint16_t id, uint32_t size, uint32_t time_utc = 1'700'000'000,
                        uint16_t num_logs = 3) {
  m::LogEntry e;
  e.id = id;
  e.size = size;
  e.time_utc = time_utc;
  e.num_logs = num_logs;
  e.last_log_num = num_logs;
  return message(e);
}

inline m::Message piece(uint16_t id, uint32_t ofs, const std::string& bytes, int count = -1) {
  m::LogData d;
  d.id = id;
  d.ofs = ofs;
  // The count defaults to the byte length but can be set apart from it, so a test can send a piece
  // whose count disagrees with its data. At most the data array's size is copied.
  d.count = static_cast<uint8_t>(count < 0 ? bytes.size() : static_cast<size_t>(count));
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), d.data.size()), d.data.begin());
  return message(d);
}

class RecordingSender final : public m::Sender {
 public:
  void send_payload(uint32_t msgid, std::span<const uint8_t> payload) override {
    // Keeps each payload with its message id in send order; sent_as decodes only those whose id
    // matches T.
    sent.push_back({msgid, {payload.begin(), payload.end()}});
  }
  template <class T>
  std::vector<T> sent_as() const {
    std::vector<T> out;
    for (const auto& [id, payload] : sent)
      if (id == T::ID) out.push_back(T::decode(payload));
    return out;
  }
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sent;
};

// Answers every POST with `status` (or throws `fail`), after `gate` is opened; records each
// request with the body as it was sent.
class FakeHttp final : public HttpClient {
 public:
  struct Post {
    std::string url;
    Headers headers;
    std::string body;
  };
  HttpResponse get(const std::string&, const Headers&, const HttpOptions&) override {
    return {404, ""};
  }
  HttpResponse post(const std::string& url, const Headers& headers, const HttpBody& body,
                    const HttpOptions&) override {
    std::unique_lock lock(mutex_);
    // Waits while the gate is shut, keeping a post in flight so the book stays in its uploading
    // state.
    opened_.wait(lock, [this] { return open_; });
    // The post is recorded before its outcome, so failed and refused uploads still show up in
    // posts().
    posts_.push_back({url, headers, body.bytes()});
    if (!fail.empty()) throw HttpError(fail);
    return {status, ""};
  }
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Notified after the lock is dropped, so a waiting post can take it at once.
    opened_.notify_all();
  }
  std::vector<Post> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  long status = 201;
  std::string fail;

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
  std::vector<Post> posts_;
};

struct Rig {
  explicit Rig(bool share = true, std::string folder_text = "", LogbookEnv extra = {},
               std::string token = "tok")
      : verifier(signer.public_key_b64(), "k1", clock) {
    extra.clock = &clock;
    extra.log_sink = &sink;
    if (extra.temp_dir.empty()) extra.temp_dir = temp.path();
    // "<folder>" is replaced by the rig's own folder path. Any other text is passed as given, and
    // an empty one means no folder.
    if (folder_text == "<folder>") folder_text = folder.path().string();
    book.emplace(
        mav, [this](const Json& a) { record(a); }, verifier, "drone-7", "http://orvel.test", token,
        folder_text, share, nullptr, http, extra);
  }

  void record(const Json& a) {
    std::lock_guard lock(mutex);
    answers.push_back(a);
  }
  std::vector<Json> replies() {
    std::lock_guard lock(mutex);
    return answers;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const Json& a : replies()) out.push_back(a.at("stage").as_string());
    return out;
  }

  std::string envelope(std::string_view kind, Json args = Json(), Json id = Json()) {
    Json body = testkit::command_body(kind, "edge_bridge:drone-7", "n" + std::to_string(++nonce),
                                      static_cast<int64_t>(clock.wall()));
    if (!args.is_null()) body.set("args", std::move(args));
    if (!id.is_null()) body.set("id", std::move(id));
    return to_json(signer.envelope(body));
  }
  // The core's routing: only what the module claims reaches it.
  void deliver(const std::string& payload) {
    if (book->handles(payload)) book->on_envelope(payload);
  }
  void fetch(const std::string& entry_text) {
    deliver(envelope("logs.fetch", Json::object({{"entry", entry_text}})));
  }
  void feed(const m::Message& msg) { book->on_message(msg); }
  // Moves the fake clock, then ticks once with the new monotonic time.
  void advance(double s) {
    clock.advance(s);
    book->tick(clock.monotonic());
  }
  // Ticks in `step` steps for `seconds`.
  void run(double seconds, double step = 0.05) {
    // The 1e-9 slack keeps float drift from adding a step: run(4.0) at 0.05 makes 80 ticks.
    for (double t = 0; t < seconds - 1e-9; t += step) advance(step);
  }
  // Waits (bounded) for the upload worker to end.
  bool wait_idle() {
    // Polls at most 2000 times at 5 ms each, about 10 s in all.
    for (int i = 0; i < 2000 && book->uploading(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !book->uploading();
  }
  std::vector<std::filesystem::path> temp_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(temp.path())) out.push_back(e.path());
    return out;
  }

  testkit::FakeClock clock{1000.0, 1.7e9};
  testkit::CaptureSink sink;
  testkit::TestSigner signer;
  commands::Verifier verifier;
  RecordingSender mav;
  FakeHttp http;
  TempDir temp;
  TempDir folder;
  std::mutex mutex;
  std::vector<Json> answers;
  int nonce = 0;
  // Declared last, the book is destroyed first, while the fakes, folders and clock it was given
  // still exist. optional lets it be built after them in the constructor body.
  std::optional<Logbook> book;
};

}  // namespace orvel::logbook::testing
