// The front end's pieces without processes: the camera object, options, masks, the restart
// decision and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "frontend/camera_config.h"
#include "frontend/cli.h"
#include "frontend/commands.h"
#include "support/version.h"

namespace orvel::frontend {
namespace {

using ::testing::HasSubstr;

bridge::BridgeConfig::Lookup lookup_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CameraObject, MembersOfTheSettingsThatAreSet) {
  const struct {
    std::map<std::string, std::string> vars;
    const char* json;
  } cases[] = {
      {{}, "{}"},
      {{{"EDGE_CAMERA_SOURCE", ""}, {"EDGE_CAMERA_WIDTH", "640"}}, "{}"},
      {{{"EDGE_CAMERA_EVERY_S", "2"}}, "{}"},
      {{{"EDGE_CAMERA_SOURCE", "/dev/video0"}}, R"({"source": "/dev/video0"})"},
      {{{"EDGE_CAMERA_SOURCE", "rtsp://cam/1"},
        {"EDGE_CAMERA_ACTIVE", "off"},
        {"EDGE_CAMERA_GROUND", "Yes"},
        {"EDGE_CAMERA_SKIP_SAME", "1"},
        {"EDGE_CAMERA_HFOV_DEG", "82.5"},
        {"EDGE_CAMERA_ANGLE_DEG", " 45 "},
        {"EDGE_CAMERA_QUALITY", "80"},
        {"EDGE_CAMERA_WIDTH", "+1280"},
        {"EDGE_CAMERA_FORMAT", "jpeg"},
        {"EDGE_CAMERA_MIN_S", "1e0"},
        {"EDGE_CAMERA_EVERY_S", "2.5"}},
       R"({"source": "rtsp://cam/1", "every_s": 2.5, "min_s": 1.0, "format": "jpeg", )"
       R"("width": 1280, "quality": 80, "angle_deg": 45.0, "hfov_deg": 82.5, "skip_same": true, )"
       R"("ground": true, "active": false})"},
      {{{"EDGE_CAMERA_SOURCE", "a"}, {"EDGE_CAMERA_WIDTH", ""}}, R"({"source": "a"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(camera_object(lookup_of(c.vars))), c.json);
}

TEST(CameraObject, ANumberThatIsNoneNamesTheVariable) {
  const struct {
    const char* variable;
    const char* value;
  } cases[] = {{"EDGE_CAMERA_EVERY_S", "fast"}, {"EDGE_CAMERA_WIDTH", "640.5"},
               {"EDGE_CAMERA_QUALITY", "80%"},  {"EDGE_CAMERA_HFOV_DEG", "nan"},
               {"EDGE_CAMERA_MIN_S", "1e999"},  {"EDGE_CAMERA_ANGLE_DEG", "."}};
  for (const auto& c : cases) {
    try {
      camera_object(lookup_of({{"EDGE_CAMERA_SOURCE", "x"}, {c.variable, c.value}}));
      ADD_FAILURE() << c.variable << "=" << c.value << " accepted";
    } catch (const bridge::FatalConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.variable));
    }
  }
}

TEST(ParseArgs, FlagsValuesAndPositionals) {
  const std::vector<std::string> args = {"on", "--every",        "2", "--format=jpeg", "--ground",
                                         "--", "--not-an-option"};
  const Args a = parse_args(args, {"--ground"}, {"--every", "--format"});
  EXPECT_EQ(a.positional, (std::vector<std::string>{"on", "--not-an-option"}));
  EXPECT_EQ(a.value("--every"), "2");
  EXPECT_EQ(a.value("--format"), "jpeg");
  EXPECT_TRUE(a.has("--ground"));
  for (const auto& bad :
       std::vector<std::vector<std::string>>{{"--unknown"}, {"--every"}, {"--ground=yes"}}) {
    EXPECT_THROW(parse_args(bad, {"--ground"}, {"--every"}), UsageError) << bad[0];
  }
}

TEST(Masks, NeverTheWholeSecret) {
  EXPECT_EQ(mask_secret(""), "");
  EXPECT_EQ(mask_secret("abc"), "****");
  EXPECT_EQ(mask_secret("short-pass1"), "****");
  EXPECT_EQ(mask_secret("a-long-password-1234"), "****1234");
  EXPECT_EQ(mask_url("mqtts://drone:a-long-password-1234@broker:8883"),
            "mqtts://drone:****1234@broker:8883");
  EXPECT_EQ(mask_url("mqtts://broker:8883"), "mqtts://broker:8883");
  EXPECT_EQ(mask_url("rtsp://cam/a:b@c"), "rtsp://cam/a:b@c");
}

class FakeService final : public Service {
 public:
  bool systemd() const override { return systemd_; }
  std::optional<ServiceState> state() const override { return state_; }
  bool try_restart(std::string* error) override {
    ++restarts;
    if (!restart_ok) *error = "status 1";
    return restart_ok;
  }
  bool systemd_ = true;
  std::optional<ServiceState> state_ = ServiceState{true, 0.0};
  bool restart_ok = true;
  int restarts = 0;
};

// Runs the command line with output into temporary files.
struct Run {
  int status = 0;
  std::string out, err;
};
Run run(std::vector<std::string> args, Service* service = nullptr) {
  Context ctx;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ctx.out = out;
  ctx.err = err;
  ctx.service = service;
  ctx.getenv = [](const char*) { return std::nullopt; };
  Run r;
  r.status = run_cli(args, ctx);
  for (auto [file, text] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
    std::rewind(file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text->append(buf, n);
    std::fclose(file);
  }
  return r;
}

TEST(RunCli, ExitStatusesAndWhereTextGoes) {
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "orvel-edge " + std::string(RELEASE_VERSION) + "\n");
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("enroll"));
  EXPECT_EQ(r.err, "");
  for (const Command* c : all_commands()) {
    r = run({c->name, "--help"});
    EXPECT_EQ(r.status, 0) << c->name;
    EXPECT_THAT(r.out, HasSubstr(std::string("orvel-edge ") + c->name)) << c->name;
  }
  r = run({"camera", "test", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("orvel-edge camera test [SOURCE] [--out FILE]"));
  r = run({"--settings", "/nonexistent/orvel-edge.env", "camera", "test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no camera source"));
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"fly"},
                                             {"--bogus", "status"},
                                             {"--settings"},
                                             {"status", "--bogus"},
                                             {"camera", "on"},
                                             {"camera", "on", "x", "--format", "png"},
                                             {"camera", "on", "x", "--width", "wide"},
                                             {"camera", "test", "a", "b"},
                                             {"camera", "test", "--out"},
                                             {"camera", "test", "x", "--out="},
                                             {"camera", "test", "x", "--every", "2"},
                                             {"camera", "test", ""},
                                             {"share-logs", "maybe"},
                                             {"enroll", "CODE"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

TEST(CameraTest, ImageFormatByItsBytesAndTheDefaultFile) {
  using namespace std::string_literals;
  const struct {
    std::string image;
    const char* format;
  } cases[] = {
      {"RIFF\x04\0\0\0WEBPVP8 "s, "webp"},
      {"\xFF\xD8\xFF\xE0xx\xFF\xD9", "jpeg"},
      {"RIFF\x04\0\0\0WAVEfmt "s, ""},
      {"\xFF\xD8\xFF\xE0 cut short", ""},
      {"\xFF\xD9", ""},
      {"RIFF", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(image_format(c.image), c.format) << c.image;
  EXPECT_EQ(default_test_file("webp"), "orvel-edge-test.webp");
  EXPECT_EQ(default_test_file("jpeg"), "orvel-edge-test.jpeg");
}

TEST(AfterChange, RestartsAnActiveServiceOrSaysHowToStartIt) {
  Context ctx;
  ctx.out = std::tmpfile();
  ctx.err = std::tmpfile();
  FakeService service;
  ctx.service = &service;
  EXPECT_EQ(after_change(ctx), 0);
  EXPECT_EQ(service.restarts, 1);

  service.restart_ok = false;
  EXPECT_EQ(after_change(ctx), 1);

  service.state_ = ServiceState{false, std::nullopt};
  EXPECT_EQ(after_change(ctx), 0);
  EXPECT_EQ(service.restarts, 2);

  service.state_ = ServiceState{true, 0.0};
  ctx.no_restart = true;
  EXPECT_EQ(after_change(ctx), 0);
  EXPECT_EQ(service.restarts, 2);
  std::fclose(ctx.out);
  std::fclose(ctx.err);
}

TEST(ParseShow, ActiveStateAndStartTime) {
  const ServiceState active = parse_show("ActiveState=active\nActiveEnterTimestamp=@1765600000\n");
  EXPECT_TRUE(active.active);
  EXPECT_EQ(active.active_since, 1765600000.0);
  const ServiceState inactive = parse_show("ActiveState=inactive\nActiveEnterTimestamp=\n");
  EXPECT_FALSE(inactive.active);
  EXPECT_EQ(inactive.active_since, std::nullopt);
}

TEST(Status, TellsWhenTheSettingsChangedSinceTheServiceStarted) {
  const std::string file = ::testing::TempDir() + "status_settings.env";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fputs("EDGE_DEVICE_ID=d1\n", f);
  std::fclose(f);
  FakeService service;
  service.state_ = ServiceState{true, 0.0};  // started before the file was written
  auto r = run({"--settings", file, "status"}, &service);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("settings changed since it started"));
  r = run({"--settings", file, "status", "--json"}, &service);
  EXPECT_THAT(
      r.out,
      HasSubstr(R"("service": {"systemd": true, "active": true, "settings_changed": true})"));
  service.state_ = ServiceState{true, 4e9};  // started after it
  r = run({"--settings", file, "status"}, &service);
  EXPECT_THAT(r.out, HasSubstr("active"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("changed")));
  std::remove(file.c_str());
}

}  // namespace
}  // namespace orvel::frontend
