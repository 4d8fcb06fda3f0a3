// The camera against real programs: upload_frame against a scripted HTTP server, ffmpeg itself
// on a test video made at run time, stand-in ffmpeg scripts for the failures, and a stand-in
// platform that takes the frames apart.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/ffmpeg.h"
#include "camera/process.h"
#include "camera/upload.h"
#include "support/http.h"
#include "support/version.h"
#include "tests/camera/frame_platform.h"
#include "tests/commands/signing.h"
#include "tests/testkit/testkit.h"

namespace orvel::camera {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Runs http_global_init once before any test in the binary, the same step the agent's main takes
// before it builds a bridge that has a server; the CurlHttpClient used below relies on it.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { http_global_init(); }
};
// The pointer is never read: the variable exists only so the registration happens during static
// initialisation, and googletest takes ownership of the environment object passed to it.
[[maybe_unused]] const auto* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Elapsed seconds on the steady clock as a double (1500 ms gives 1.5), so the time limits below
// are not moved by wall-clock changes.
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh directory under the system temp path that is deleted with all its contents when the
// object goes away; removal errors go into an error_code, so the destructor never throws.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six trailing X characters in place, which is why the pattern is a
    // mutable string passed through data().
    std::string pattern = (fs::temp_directory_path() / "orvel-camera-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Only builds the path; no file is created.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // An executable script.
  std::string script(const std::string& name, const std::string& text) const {
    const std::string p = file(name);
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before chmod and before anyone runs it.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0755);
    // Mode 0755 lets posix_spawnp or a shell exec the file through its #! line.
    return p;
  }

 private:
  fs::path path_;
};

// Runs a command to its end; its exit status.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The spawn only reads these pointers, and the strings stay alive because the caller keeps argv
  // until the child has been waited for.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp needs a null-terminated argument array.
  args.push_back(nullptr);
  pid_t pid = -1;
  // The program is looked up on PATH; a failure to spawn gives -1, the same value as a child ended
  // by a signal.
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit yields its status (0 to 255); a signal death gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The children of this process, from every thread's list, without the test's own servers.
std::vector<std::string> children() {
  std::vector<std::string> out;
  // Each thread has its own children file listing the processes it created, so every thread's file
  // is read to catch children started from worker threads.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    while (in >> pid) {
      // Children that have ended but were not waited for still appear here, so an empty result
      // means every child was reaped, which the tests assert after each camera shuts down.
      const std::string cmdline = testkit::read_file("/proc/" + pid + "/cmdline");
      if (cmdline.find("frame_platform.py") == std::string::npos &&
          cmdline.find("http_server.py") == std::string::npos)
        out.push_back(pid + " " + cmdline);
    }
  }
  return out;
}

// ---- upload_frame against the scripted HTTP server

class HttpServer {
 public:
  // Starts python3 with http_server.py and the temp directory as its argument. The child's stdin
  // is a pipe this object keeps open, and its first stdout line is JSON giving the two port
  // numbers.
  HttpServer() {
    int in[2], out[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the dup2 actions below give the child its
    // own copies on 0 and 1, which are not marked close-on-exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    const std::string script = testkit::test_data("support/http_server.py");
    const std::string d = dir_.path().string();
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(d.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start python3");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Held for the server's whole life and closed first in the destructor.
    to_child_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const Json info = parse_json_or_throw(line);
    // plain serves the scripted paths used by base(); silent is the port the stall test expects to
    // give a network failure.
    plain = static_cast<int>(info["plain"].as_int());
    silent = static_cast<int>(info["silent"].as_int());
  }
  // Kills the server and waits for it, so no zombie is left behind for children().
  ~HttpServer() {
    ::close(to_child_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The camera's API path is appended after this by upload_frame, so base("/echo") is expected to
  // end up as /echo/api/v1/edge/frames/.
  std::string base(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plain) + path;
  }
  int plain = 0, silent = 0;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int to_child_ = -1;
};

// One server is shared by the whole suite and is created and deleted around it; each test gets its
// own client.
class UploadFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new HttpServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static HttpServer* server_;
  CurlHttpClient http_;
};
HttpServer* UploadFrame::server_ = nullptr;

// The /echo answer: a JSON line, then the body as received.
std::pair<Json, std::string> echo_of(HttpClient& http, const std::string& server,
                                     const std::string& image, const Json& meta) {
  // upload_frame returns only the status; the echo is read back through a recording client.
  struct Recorder final : HttpClient {
    // Forwards both calls unchanged and keeps only the last POST response, so the echo of the
    // single upload can be read back.
    explicit Recorder(HttpClient& inner) : inner_(inner) {}
    HttpResponse get(const std::string& u, const Headers& h, const HttpOptions& o) override {
      return inner_.get(u, h, o);
    }
    HttpResponse post(const std::string& u, const Headers& h, const HttpBody& b,
                      const HttpOptions& o) override {
      response = inner_.post(u, h, b, o);
      return response;
    }
    HttpClient& inner_;
    HttpResponse response;
  } recorder(http);
  // /echo answers 200, so any other result means the request did not reach it.
  EXPECT_EQ(upload_frame(recorder, server, "dev-1", "s3cret", image, meta), 200);
  const std::string& r = recorder.response.body;
  // If there is no newline, npos + 1 wraps to 0 and the whole reply is returned as the body.
  const auto nl = r.find('\n');
  return {parse_json_or_throw(r.substr(0, nl)), r.substr(nl + 1)};
}

std::string header(const Json& info, const std::string& name) {
  for (const Json& h : info["headers"].as_array())
    if (strcasecmp(h[0].as_string().c_str(), name.c_str()) == 0) return h[1].as_string();
  return "<none>";
}

TEST_F(UploadFrame, BodyAndHeadersByteForByte) {
  const Json meta = Json::object(
      {{"seq", 1}, {"trigger", "timer"}, {"angle", 90.0}, {"name", "caf\xc3\xa9/\x01"}});
  const std::string meta_text =
      R"({"seq": 1, "trigger": "timer", "angle": 90.0, "name": "caf\u00e9/\u0001"})";
  // upload_frame gets no format argument, so the extension and the type must come from the image
  // bytes: only the first case is sent as webp, and empty or too-short input is sent as jpeg. The
  // explicit lengths keep the embedded NUL bytes, and the second image's CR LF and dashes must
  // pass through unchanged.
  struct Case {
    std::string image;
    const char* ext;
    const char* type;
  } cases[] = {
      {std::string("RIFF\x04\x00\x00\x00WEBP", 12), "webp", "image/webp"},
      {std::string("\xFF\xD8\x00\r\n--\xFF\xD9", 9), "jpeg", "image/jpeg"},
      {"", "jpeg", "image/jpeg"},
      {"RIF", "jpeg", "image/jpeg"},
  };
  std::string last_boundary;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const auto [info, body] = echo_of(http_, server_->base("/echo"), c.image, meta);
    EXPECT_EQ(info["method"].as_string(), "POST");
    EXPECT_EQ(info["path"].as_string(), "/echo/api/v1/edge/frames/");
    EXPECT_EQ(header(info, "Authorization"), "Edge dev-1:s3cret");
    EXPECT_EQ(header(info, "User-Agent"), "orvel-edge/" + std::string(RELEASE_VERSION));
    EXPECT_EQ(header(info, "Transfer-Encoding"), "<none>") << "sent with its length";
    const std::string type = header(info, "Content-Type");
    // Thirty-two lowercase hex digits: a UUID without hyphens, where index 12 (8 + 4) is the
    // version digit.
    ASSERT_THAT(type, ::testing::MatchesRegex("multipart/form-data; boundary=[0-9a-f]{32}"));
    const std::string b = type.substr(type.find('=') + 1);
    EXPECT_EQ(b[12], '4') << "a version 4 UUID";
    // Consecutive uploads must not reuse a boundary.
    EXPECT_NE(b, last_boundary);
    last_boundary = b;
    // A Content-Length equal to the received size, with no Transfer-Encoding, means the body went
    // out with a fixed length rather than chunked.
    EXPECT_EQ(header(info, "Content-Length"), std::to_string(body.size()));
    // The meta part comes first, then the file part named frame.<ext>; each part body is followed
    // by CR LF, and the closing delimiter adds "--\r\n".
    const std::string expected =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n" +
        "Content-Type: application/json\r\n\r\n" + meta_text + "\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"frame." + c.ext +
        "\"\r\nContent-Type: " + c.type + "\r\n\r\n" + c.image + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(body, expected);
  }
  // Trailing slashes of the base address do not matter.
  for (const char* base : {"/echo/", "/echo///"}) {
    // One or several trailing slashes on the base give the same request path.
    EXPECT_EQ(echo_of(http_, server_->base(base), "x", meta).first["path"].as_string(),
              "/echo/api/v1/edge/frames/");
  }
}

// The server answers /answer/<status>/<percent-encoded body>. The expected results: 2xx is
// returned, 3xx and 4xx throw FrameRefused with a code taken from a string or numeric code field
// (7 becomes "7") and left empty for anything else, and 5xx throws HttpError even when the body
// carries a code.
TEST_F(UploadFrame, EveryStatusClass) {
  struct Case {
    std::string path;
    int status;  // returned, or refused with
    const char* code;
    const char* system_error;  // nullptr unless a system error is expected
  } cases[] = {
      {"/answer/200/", 200, "", nullptr},
      {"/answer/201/ignored", 201, "", nullptr},
      {"/answer/403/%7B%22code%22%3A%20%22device_revoked%22%7D", 403, "device_revoked", nullptr},
      {"/answer/401/%7B%22code%22%3A%20%22x%22%7D", 401, "x", nullptr},
      {"/answer/404/", 404, "", nullptr},
      {"/answer/404/Not%20Found", 404, "", nullptr},
      {"/answer/404/%5B1%2C2%5D", 404, "", nullptr},
      {"/answer/404/%7B%22code%22%3A%20null%7D", 404, "", nullptr},
      {"/answer/409/%7B%22code%22%3A%20false%7D", 409, "", nullptr},
      {"/answer/422/%7B%22code%22%3A%207%7D", 422, "7", nullptr},
      {"/answer/302/moved", 302, "", nullptr},
      {"/answer/500/", 0, "", "HTTP 500"},
      {"/answer/502/%7B%22code%22%3A%20%22x%22%7D", 0, "", "HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      const int got = upload_frame(http_, server_->base(c.path), "d", "t", "img", Json::object());
      // A non-2xx status that comes back without a throw fails here.
      EXPECT_TRUE(c.status >= 200 && c.status < 300) << "returned " << got;
      EXPECT_EQ(got, c.status);
    } catch (const FrameRefused& r) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.code, c.code);
      // With an empty code the message keeps its trailing space: a 404 gives "HTTP 404 ".
      EXPECT_EQ(std::string(r.what()), "HTTP " + std::to_string(c.status) + " " + c.code);
      EXPECT_EQ(c.system_error, nullptr);
    } catch (const HttpError& e) {
      // An HttpError where none is expected ends the test with its message.
      ASSERT_NE(c.system_error, nullptr) << "system error " << e.what();
      EXPECT_EQ(std::string(e.what()), c.system_error);
    }
  }
}

TEST_F(UploadFrame, AStalledOrAbsentServerIsANetworkFailureWithinTheTimeLimit) {
  // Three cases: a path on the live server that never answers, the silent port, and port 1 where
  // no server runs. Each must throw HttpError within the 1 s limit, with slack up to 4 s.
  for (const std::string& server :
       {server_->base("/stall"), "http://127.0.0.1:" + std::to_string(server_->silent),
        std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(server);
    const auto start = Clock::now();
    EXPECT_THROW(upload_frame(http_, server, "d", "t", "img", Json::object(), 1.0), HttpError);
    EXPECT_LT(since(start), 4.0);
  }
}

// ---- real ffmpeg

class RealFfmpeg : public ::testing::Test {
 protected:
  // Builds a 3-second 640x360 clip at 10 frames per second with ffmpeg's lavfi test source, plus a
  // text file that is not a video; ffmpeg must be on PATH, and a throw here fails the whole suite.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    clip_ = dir_->file("clip.mp4");
    // A short video from ffmpeg's own test source; as a file source it is looped like a camera.
    const int rc =
        run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             "testsrc=size=640x360:rate=10", "-t", "3", "-pix_fmt", "yuv420p", "-y", clip_});
    if (rc != 0) throw std::runtime_error("cannot make the test video");
    std::ofstream(dir_->file("notes.txt")) << "this is not a video\n";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Tests write only the settings they vary; an empty source falls back to the generated clip.
  static CameraSettings settings(const std::string& json) {
    CameraSettings s = CameraSettings::from_dict(parse_json_or_throw(json));
    if (s.source.empty()) s.source = clip_;
    return s;
  }
  static TempDir* dir_;
  static std::string clip_;
};
TempDir* RealFfmpeg::dir_ = nullptr;
std::string RealFfmpeg::clip_;

TEST_F(RealFfmpeg, GrabsOneJpegOrWebpFrame) {
  const std::string jpeg = grab_one(settings(R"({"format": "jpeg", "width": 320})"));
  ASSERT_GT(jpeg.size(), 100u);
  // JPEG start-of-image and end-of-image markers, so exactly one whole image was returned.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  const std::string webp = grab_one(settings(R"({"format": "webp", "width": 320})"));
  ASSERT_GT(webp.size(), 12u);
  // A WebP file is a RIFF container with WEBP at byte offset 8.
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  EXPECT_EQ(webp.substr(8, 4), "WEBP");
  EXPECT_THAT(children(), ::testing::IsEmpty()) << "every child was reaped";
}

TEST_F(RealFfmpeg, GrabFailuresSayWhy) {
  CameraSettings s = settings("{}");
  s.source = dir_->file("missing.mp4");
  // system_error derives from runtime_error, so it must be caught first: a missing input file must
  // be reported with ffmpeg's own reason, not as a failure to start the program.
  try {
    grab_one(s);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    FAIL() << "not a start failure: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
  s.source = dir_->file("notes.txt");
  try {
    grab_one(s);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STRNE(e.what(), "");
    // The reason for a non-video input must be non-empty and a single line.
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("\n")));
  }
  // A program that cannot be started gives system_error.
  EXPECT_THROW(grab_one(settings("{}"), 20.0, dir_->file("no-such-ffmpeg")), std::system_error);
  const std::string hang = dir_->script("hang", "#!/bin/sh\nexec sleep 60\n");
  const auto start = Clock::now();
  // s.source still points at notes.txt here, so the expected message is "no frame from …/notes.txt
  // in 1 s"; the 3 s bound shows the sleeping child is stopped soon after the limit.
  try {
    grab_one(s, 1.0, hang);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "no frame from " + s.source + " in 1 s");
  }
  EXPECT_LT(since(start), 3.0);
  const std::string quiet = dir_->script("quiet", "#!/bin/sh\nexit 1\n");
  try {
    // A program that exits without output must produce this fixed message rather than an empty
    // image.
    grab_one(s, 5.0, quiet);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "ffmpeg gave no image");
  }
  EXPECT_THAT(children(), ::testing::IsEmpty());
}

TEST_F(RealFfmpeg, WebpEncoderCheckIsRemembered) {
  EXPECT_TRUE(has_webp());
  // A program that is not there reports no WebP support instead of throwing.
  EXPECT_FALSE(has_webp(dir_->file("no-such-ffmpeg")));
  const std::string count = dir_->file("count");
  const std::string probe =
      dir_->script("probe", "#!/bin/sh\necho x >> " + count + "\necho ' V....D libwebp    WebP'\n");
  EXPECT_TRUE(has_webp(probe));
  EXPECT_TRUE(has_webp(probe));
  EXPECT_EQ(testkit::read_file(count), "x\n") << "asked once";
  // The resolved program must be an executable file named ffmpeg.
  const auto path = ffmpeg_path();
  ASSERT_TRUE(path);
  EXPECT_THAT(*path, ::testing::EndsWith("/ffmpeg"));
  EXPECT_EQ(::access(path->c_str(), X_OK), 0);
}

// A camera with real processes, a real clock and uploads to the stand-in platform; the test
// thread plays the main loop.
struct LiveRig {
  // verifier is built in the initialiser list from platform's public key, which works only because
  // platform is declared before it. The answer callback appends under the mutex that answers_copy
  // also takes.
  LiveRig(const CameraSettings& s, const std::string& server, const std::string& program = "ffmpeg")
      : verifier(platform.public_key_b64(), "k1") {
    CameraHooks hooks;
    hooks.program = program;
    hooks.log_sink = &sink;
    camera = std::make_unique<Camera>(
        s,
        [this](const Json& a) {
          std::lock_guard lock(mutex);
          answers.push_back(a);
        },
        verifier, "dev-1", server, "tok", Camera::OwnKeys{}, hooks);
  }
  // Ticks every 20 ms until `done` or the time runs out.
  bool loop_until(const std::function<bool()>& done, double seconds) {
    const auto start = Clock::now();
    while (since(start) < seconds) {
      // Ticks with the real monotonic clock, so the camera's own waits pass in real time.
      camera->tick(SystemClock::instance().monotonic());
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string snap(const std::string& nonce) {
    // A command signed by the rig's platform key, for edge_bridge:dev-1, stamped with the current
    // wall time; the returned id is the one the test expects in the camera's answer.
    const Json body =
        testkit::command_body("camera.snap", "edge_bridge:dev-1", nonce,
                              static_cast<std::int64_t>(SystemClock::instance().wall()));
    camera->on_envelope(to_json(platform.envelope(body)));
    return "r-" + nonce;
  }
  std::vector<Json> answers_copy() {
    std::lock_guard lock(mutex);
    return answers;
  }

  // Signs the commands; its public key under id k1 is what verifier accepts.
  testkit::TestSigner platform;
  commands::Verifier verifier;
  testkit::CaptureSink sink;
  std::mutex mutex;
  std::vector<Json> answers;
  // Declared last so it is destroyed first, before the sink, mutex and answers that it reaches
  // through the hooks and the callback.
  std::unique_ptr<Camera> camera;
};

// Runs once per format against a fresh platform: two timer frames, then a snapshot request while
// capturing continues, then at least five frames in all before close.
TEST_F(RealFfmpeg, TimerFramesAndASnapshotReachThePlatformTagged) {
  for (const char* format : {"webp", "jpeg"}) {
    SCOPED_TRACE(format);
    testing::FramePlatform platform;
    LiveRig rig(
        settings(std::string(R"({"ground": true, "every_s": 1, "width": 320, "format": ")") +
                 format + R"(", "angle_deg": 30})"),
        platform.server());
    ASSERT_TRUE(rig.loop_until([&] { return platform.frames().size() >= 2; }, 20))
        << rig.camera->last_error();
    EXPECT_EQ(rig.camera->state(), "capturing");
    // A snapshot during the capture runs an ffmpeg of its own.
    const std::string id = rig.snap("n1");
    ASSERT_TRUE(rig.loop_until(
        [&] {
          const auto frames = platform.frames();
          return std::any_of(frames.begin(), frames.end(), [](const Json& f) {
            return f["meta"]["trigger"].as_string() == "request";
          });
        },
        20));
    ASSERT_TRUE(rig.loop_until([&] { return platform.frames().size() >= 5; }, 20));
    rig.camera->close();
    const auto answers = rig.answers_copy();
    // The snapshot produced exactly one answer, at stage snapping.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["stage"].as_string(), "snapping");
    EXPECT_EQ(answers[0]["id"].as_string(), id);

    std::vector<double> timer_times;
    std::int64_t seq = 0;
    for (const Json& f : platform.frames()) {
      SCOPED_TRACE(to_json(f));
      ASSERT_FALSE(f.contains("error"));
      EXPECT_EQ(f["auth"].as_string(), "Edge dev-1:tok");
      EXPECT_EQ(f["parts"], Json::array({"meta", "file"}));
      const Json& meta = f["meta"];
      // One sequence counter covers timer and request frames together, starting at 1 with no gaps.
      EXPECT_EQ(meta["seq"].as_int(), ++seq);
      EXPECT_EQ(meta["format"].as_string(), format);
      EXPECT_EQ(meta["camera_angle_deg"].as_double(), 30.0);
      // 70 is expected although the settings give no field of view.
      EXPECT_EQ(meta["hfov_deg"].as_double(), 70.0);
      // The rig gives the camera no vehicle data, so sysid is null, armed false and every frame
      // stale.
      EXPECT_TRUE(meta["sysid"].is_null());
      EXPECT_FALSE(meta["armed"].as_bool());
      EXPECT_TRUE(meta["stale"].as_bool());
      EXPECT_NEAR(meta["captured_at"].as_double(), SystemClock::instance().wall(), 60);
      if (std::string(format) == "webp") {
        EXPECT_EQ(f["filename"].as_string(), "frame.webp");
        EXPECT_EQ(f["file_type"].as_string(), "image/webp");
        EXPECT_EQ(f["head"].as_string().substr(0, 8), "52494646");
        EXPECT_EQ(f["head"].as_string().substr(16, 8), "57454250");
      } else {
        EXPECT_EQ(f["filename"].as_string(), "frame.jpeg");
        EXPECT_EQ(f["file_type"].as_string(), "image/jpeg");
        EXPECT_EQ(f["head"].as_string().substr(0, 4), "ffd8");
        EXPECT_EQ(f["tail"].as_string(), "ffd9");
      }
      if (meta["trigger"].as_string() == "timer") timer_times.push_back(f["t"].as_double());
    }
    // One frame a second: the median gap between timer frames.
    ASSERT_GE(timer_times.size(), 3u);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < timer_times.size(); ++i)
      gaps.push_back(timer_times[i] - timer_times[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    // The median ignores a single slow upload: sorted gaps [0.9, 1.0, 1.1, 1.4] give index 2, so
    // 1.1, which is within 0.35 of 1.
    EXPECT_NEAR(gaps[gaps.size() / 2], 1.0, 0.35);
    // Destroying the camera must stop and reap its ffmpeg before the children check.
    rig.camera.reset();
    EXPECT_THAT(children(), ::testing::IsEmpty()) << "ffmpeg stopped and reaped";
  }
}

TEST_F(RealFfmpeg, ASourceThatDoesNotExistEndsInConnectingWithFfmpegsReason) {
  testing::FramePlatform platform;
  LiveRig rig(settings(R"({"ground": true, "source": "/nonexistent/clip.mp4"})"),
              platform.server());
  // After the first failure the state counts attempts out of ten; the log line names the reason
  // and the 3 s wait.
  ASSERT_TRUE(rig.loop_until([&] { return rig.camera->state() == "connecting 1/10"; }, 20));
  EXPECT_THAT(rig.camera->last_error(), HasSubstr("No such file or directory"));
  EXPECT_TRUE(rig.sink.contains("Camera: " + rig.camera->last_error() + "; trying again in 3 s"));
}

// ---- stand-in programs for the failures

TEST_F(RealFfmpeg, AProgramThatIsNotThereIsAnError) {
  testing::FramePlatform platform;
  LiveRig rig(settings(R"({"ground": true})"), platform.server(), dir_->file("no-ffmpeg"));
  // A program that cannot start gives error after one tick, without the retry cycle.
  rig.camera->tick(SystemClock::instance().monotonic());
  EXPECT_EQ(rig.camera->state(), "error");
  EXPECT_THAT(rig.camera->last_error(), HasSubstr("ffmpeg did not start: "));
  EXPECT_THAT(rig.camera->last_error(), HasSubstr("No such file or directory"));
}

TEST_F(RealFfmpeg, AStandInThatExitsAtOnceRunsTheRetryCycle) {
  testing::FramePlatform platform;
  const std::string program = dir_->script(
      "exits", "#!/bin/sh\necho 'warming up' >&2\necho 'cannot open camera' >&2\nexit 1\n");
  testkit::FakeClock clock;
  testkit::TestSigner signer;
  commands::Verifier verifier(signer.public_key_b64(), "k1");
  testkit::CaptureSink sink;
  CameraHooks hooks;
  hooks.program = program;
  hooks.clock = &clock;
  hooks.log_sink = &sink;
  // Claims WebP support up front, so the script is never run as a probe.
  hooks.webp_ok = [] { return true; };
  Camera camera(
      settings(R"({"ground": true})"), [](const Json&) {}, verifier, "d", platform.server(), "t",
      {}, hooks);
  // The real child ends in its own time: tick until the camera has seen each change, and move
  // the clock over the 3 s waits.
  std::vector<std::string> states;
  std::string last;
  const auto start = Clock::now();
  // The real child ends on its own schedule, so the loop polls every 2 ms and records each
  // distinct state; the 60 s cap keeps a stuck camera from hanging the test.
  while (since(start) < 60) {
    camera.tick(clock.monotonic());
    const std::string now_state = camera.state();
    if (now_state != last) {
      states.push_back(now_state);
      last = now_state;
      if (now_state == "error") break;
      // Moving the fake clock by 3 s on each counted state lets the retry wait expire at once.
      if (now_state.starts_with("connecting ")) clock.advance(3.0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Ten starts in all: the first run and nine retries, each retry passing through "connecting
  // n/10" and then the bare "connecting"; the tenth failure gives error, with the next attempt set
  // 30 s later.
  std::vector<std::string> expected = {"capturing"};
  for (int n = 1; n <= 9; ++n) {
    expected.push_back("connecting " + std::to_string(n) + "/10");
    expected.push_back("connecting");
  }
  expected.push_back("error");
  EXPECT_EQ(states, expected);
  EXPECT_EQ(camera.last_error(), "cannot open camera");
  EXPECT_EQ(camera.retry_at(), clock.monotonic() + 30.0);
  // Waits for the camera's worker threads so every ended child has been waited for.
  camera.join_workers();
  EXPECT_THAT(children(), ::testing::IsEmpty()) << "ten ended children, all reaped";
}

TEST_F(RealFfmpeg, AStandInThatHangsAndIgnoresTermIsKilledAfterTheGrace) {
  testing::FramePlatform platform;
  const std::string program =
      dir_->script("hangs", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
  LiveRig rig(settings(R"({"ground": true, "format": "jpeg"})"), platform.server(), program);
  rig.camera->tick(SystemClock::instance().monotonic());
  EXPECT_EQ(rig.camera->state(), "capturing") << "no time limit while it runs";
  // Gives the shell time to install its trap before close sends the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  rig.camera->close();
  const double took = since(start);
  // close waits a grace of about 3 s after SIGTERM before it kills: between 2.9 and 4.5 s.
  EXPECT_GT(took, 2.9);
  EXPECT_LT(took, 4.5);
  rig.camera->join_workers();
  EXPECT_THAT(children(), ::testing::IsEmpty());
}

TEST_F(RealFfmpeg, StandInsThatFloodWriteGarbageOrHugeFrames) {
  // A JPEG of `n` filler bytes on standard output.
  const std::string jpeg_py = "def jpeg(n):\n    return b'\\xff\\xd8' + b'j' * n + b'\\xff\\xd9'\n";
  struct Case {
    const char* name;
    std::string body;
    std::function<void(LiveRig&, testing::FramePlatform&)> check;
  } cases[] = {
      {"floods standard error",
       "line = b'x' * 99 + b'\\n'\n"
       "for _ in range(200000):\n    sys.stderr.buffer.write(line)\n"  // 20 MB
       "sys.stderr.buffer.write(b'final words\\n'); sys.stderr.flush()\n"
       "out.write(jpeg(1000)); out.flush()\ntime.sleep(0.5)\nsys.exit(1)\n",
       [](LiveRig& rig, testing::FramePlatform& platform) {
         ASSERT_TRUE(rig.loop_until([&] { return !platform.frames().empty(); }, 30));
         EXPECT_EQ(platform.frames()[0]["size"].as_int(), 1004);
         ASSERT_TRUE(
             rig.loop_until([&] { return rig.camera->state().starts_with("connecting "); }, 20));
         EXPECT_EQ(rig.camera->last_error(), "final words");
       }},
      {"writes garbage",
       "out.write(bytes(range(256)) * 400 + jpeg(5000) + b'tail garbage'); out.flush()\n"
       "time.sleep(60)\n",
       [](LiveRig& rig, testing::FramePlatform& platform) {
         ASSERT_TRUE(rig.loop_until([&] { return !platform.frames().empty(); }, 20));
         EXPECT_EQ(platform.frames()[0]["size"].as_int(), 5004);
         EXPECT_EQ(rig.camera->state(), "capturing");
       }},
      {"writes a 1 MB frame",
       "out.write(jpeg(1000000 - 4) + jpeg(10)); out.flush()\ntime.sleep(60)\n",
       [](LiveRig& rig, testing::FramePlatform& platform) {
         ASSERT_TRUE(rig.loop_until([&] { return !platform.frames().empty(); }, 20));
         EXPECT_EQ(platform.frames()[0]["size"].as_int(), 14);
         EXPECT_EQ(rig.camera->counts()["too_large"], 1);
         EXPECT_EQ(platform.frames().size(), 1u);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FramePlatform platform;
    // A numbered name per case, so each program is a separate file.
    const std::string program = dir_->script(
        "standin" + std::to_string(n++),
        "#!/usr/bin/env python3\nimport sys, time\nout = sys.stdout.buffer\n" + jpeg_py + c.body);
    LiveRig rig(settings(R"({"ground": true, "format": "jpeg"})"), platform.server(), program);
    c.check(rig, platform);
    rig.camera.reset();
    EXPECT_THAT(children(), ::testing::IsEmpty());
  }
}

TEST(Processes, ChildrenGetOnlyTheirThreeStreams) {
  TempDir dir;
  const std::string program =
      dir.script("fds", "#!/bin/sh\nfor f in /proc/$$/fd/*; do echo ${f##*/}; done\n");
  // A descriptor of the agent's that is not marked close-on-exec (a high number: the shell's
  // own directory listing takes a low one).
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  auto proc = PosixProcessStarter::instance().start({program});
  std::string out;
  char buf[4096];
  // read_output gives no value when it times out and 0 at end of output; either ends the read.
  while (auto n = proc->read_output(buf, sizeof buf, 10.0)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  proc->stop(3.0);
  ::close(leaked);
  std::vector<std::string> fds;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  // The script lists its own open descriptors; 0, 1 and 2 must be there and 57 must not.
  EXPECT_THAT(fds, ::testing::IsSupersetOf({"0", "1", "2"}));
  EXPECT_THAT(fds, ::testing::Not(::testing::Contains(std::to_string(leaked)))) << out;
}

TEST(Processes, ChildrenDieWithTheAgent) {
  TempDir dir;
  const std::string pid_file = dir.file("pid");
  const std::string program =
      dir.script("child", "#!/bin/sh\necho $$ > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " +
                              pid_file + "\nexec sleep 60\n");
  // A stand-in agent: starts a child the camera's way, then is killed without any clean-up.
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  // The forked copy never returns into the test framework: it pauses forever, and a failed start
  // leaves through _exit, which runs no exit handlers.
  if (agent == 0) {
    try {
      auto proc = PosixProcessStarter::instance().start({program});
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  const auto start = Clock::now();
  while (!fs::exists(pid_file) && since(start) < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(pid_file));
  const std::string child = [&] {
    std::string s = testkit::read_file(pid_file);
    return s.substr(0, s.find('\n'));
  }();
  ::kill(agent, SIGKILL);
  int status = 0;
  ::waitpid(agent, &status, 0);
  // Gone, or a zombie waiting for its new parent to reap it: either way no longer running.
  auto running = [&] {
    // The state letter is two characters after the last ')', because the command name in
    // parentheses may itself contain spaces or ')'; a missing file means the process is gone, and
    // Z means a zombie, which no longer runs.
    std::ifstream stat("/proc/" + child + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
  };
  const auto killed = Clock::now();
  while (running() && since(killed) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running()) << "the child outlived the agent";
}

}  // namespace
}  // namespace orvel::camera
