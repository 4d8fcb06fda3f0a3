// `orvel-edge camera test` with real ffmpeg on a short test video made here.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "camera/ffmpeg.h"
#include "tests/frontend/cli_runner.h"
#include "tests/testkit/testkit.h"

extern char** environ;

namespace orvel::frontend {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::run_cli_program;

class CameraTestIt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvel-camtest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    settings = (dir / "orvel-edge.env").string();
    clip = (dir / "clip.mp4").string();
    std::vector<std::string> argv = {"ffmpeg",    "-hide_banner",
                                     "-loglevel", "error",
                                     "-f",        "lavfi",
                                     "-i",        "testsrc=size=640x360:rate=10",
                                     "-t",        "2",
                                     "-pix_fmt",  "yuv420p",
                                     "-y",        clip};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no test video";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  testing::CliResult camera_test(std::vector<std::string> more,
                                 std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"--settings", settings, "camera", "test"};
    args.insert(args.end(), more.begin(), more.end());
    return run_cli_program(args, env, "", 60, dir.string());
  }

  fs::path dir;
  std::string settings, clip;
};

bool is_webp(const std::string& b) {
  return b.size() > 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
}
bool is_jpeg(const std::string& b) {
  return b.size() > 4 && b.compare(0, 2, "\xFF\xD8") == 0 &&
         b.compare(b.size() - 2, 2, "\xFF\xD9") == 0;
}

TEST_F(CameraTestIt, FrameFromTheGivenOrTheConfiguredSourceIsSavedAndMeasured) {
  // A source on the command line, the settings' format by default.
  auto r = camera_test({clip, "--out", "given.img"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string image = testkit::read_file((dir / "given.img").string());
  const bool webp = camera::has_webp();
  EXPECT_TRUE(webp ? is_webp(image) : is_jpeg(image)) << image.substr(0, 16);
  EXPECT_THAT(r.out, HasSubstr(std::string(webp ? "webp" : "jpeg") + " frame, " +
                               std::to_string(image.size()) + " bytes, in "));

  // The configured source and settings, saved under the default name in the current folder.
  std::ofstream(settings) << "EDGE_CAMERA_SOURCE=" << clip
                          << "\nEDGE_CAMERA_FORMAT=jpeg\nEDGE_CAMERA_WIDTH=320\n";
  r = camera_test({});
  ASSERT_EQ(r.status, 0) << r.err;
  image = testkit::read_file((dir / "orvel-edge-test.jpeg").string());
  EXPECT_TRUE(is_jpeg(image));
  EXPECT_THAT(r.out, HasSubstr("jpeg frame, " + std::to_string(image.size()) + " bytes, in "));
  EXPECT_THAT(r.out, HasSubstr("saved to orvel-edge-test.jpeg"));
}

TEST_F(CameraTestIt, FailuresSayWhyAndLeaveNoFile) {
  const std::string out = (dir / "frame.webp").string();
  const std::string empty_path = (dir / "empty").string();
  fs::create_directory(empty_path);
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* why;
  } cases[] = {
      {{(dir / "missing.mp4").string(), "--out", out}, {}, "no frame from"},
      {{"--out", out}, {}, "no camera source"},
      {{clip, "--out", out}, {{"PATH", empty_path}}, "ffmpeg is not installed"},
  };
  for (const auto& c : cases) {
    const auto r = camera_test(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.why;
    EXPECT_THAT(r.err, HasSubstr(c.why));
    EXPECT_FALSE(fs::exists(out)) << c.why;
  }

  // A failed grab leaves an earlier frame as it was.
  std::ofstream(out) << "earlier";
  EXPECT_EQ(camera_test({(dir / "missing.mp4").string(), "--out", out}).status, 1);
  EXPECT_EQ(testkit::read_file(out), "earlier");

  // A file that cannot be written: its folder is a file.
  const auto r = camera_test({clip, "--out", clip + "/frame.webp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"clip.mp4", "empty", "frame.webp"}));
}

}  // namespace
}  // namespace orvel::frontend
