// The orvel-edge program end to end: enrolment against a stand-in platform, the agent run from
// the enrolled settings against a real broker, detection against the simulator, and status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "frontend/settings.h"
#include "support/json.h"
#include "tests/detect/fake_tree.h"
#include "tests/detect/sim_process.h"
#include "tests/enroll/platform_rig.h"
#include "tests/frontend/cli_runner.h"
#include "tests/testkit/mosquitto.h"
#include "tests/testkit/process.h"
#include "tests/testkit/testkit.h"

namespace orvel::frontend {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_cli_program;

constexpr const char* PASSWORD = "mqtt-password-0123456789";
constexpr const char* TOKEN = "upload-token-abcdefghij";

class SettingsDir {
 public:
  SettingsDir() {
    std::string pattern = (fs::temp_directory_path() / "orvel-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    file = (dir / "orvel-edge.env").string();
  }
  SettingsDir(const SettingsDir&) = delete;
  SettingsDir& operator=(const SettingsDir&) = delete;
  ~SettingsDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string text() const { return fs::exists(file) ? testkit::read_file(file) : ""; }
  fs::path dir;
  std::string file;
};

Json answer_for(const testkit::MosquittoBroker& broker) {
  return Json::object({{"device_id", "drone-e2e"},
                       {"mqtt_url", "mqtts://localhost:" + std::to_string(broker.tls_port())},
                       {"mqtt_username", "drone-e2e"},
                       {"mqtt_password", PASSWORD},
                       {"upload_token", TOKEN},
                       {"mqtt_ca", testkit::read_file(broker.ca_file())},
                       {"unrelated", Json::array({1, 2})}});
}

TEST(CliIt, EnrollThenRunReachesTheBrokerWithTheEnrolledCredentials) {
  testkit::MosquittoBroker broker(
      {.cert = testkit::BrokerCert::Valid, .users = {{"drone-e2e", PASSWORD}}});
  orvel::testing::EnrollPlatform platform;
  SettingsDir settings;
  std::ofstream(settings.file)
      << "# set up by the test\nEDGE_BAUD=921600\n"
         "EDGE_CAMERA_SOURCE=rtsp://admin:camera-pass-9876543@127.0.0.1:1/live\n";
  const std::string server = platform.raw_answer("ok", to_json(answer_for(broker)));

  // The code comes from standard input and is never shown.
  auto r = run_cli_program({"--settings", settings.file, "enroll", "--server", server}, {},
                           "  CODE-7731-XK\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Enrolled as drone-e2e with " + server);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("CODE-7731")));
  EXPECT_THAT(platform.raw_request("ok"), HasSubstr("\"code\": \"CODE-7731-XK\""));

  const Settings saved = Settings::load(settings.file);
  EXPECT_EQ(saved.get("EDGE_BAUD"), "921600");
  EXPECT_EQ(saved.get("EDGE_DEVICE_ID"), "drone-e2e");
  EXPECT_EQ(saved.get("EDGE_MQTT_PASSWORD"), PASSWORD);
  EXPECT_EQ(saved.get("EDGE_UPLOAD_TOKEN"), TOKEN);
  EXPECT_EQ(saved.get("EDGE_SERVER"), server);
  const std::string ca = (settings.dir / "mqtt-ca.crt").string();
  EXPECT_EQ(saved.get("EDGE_MQTT_CA"), ca);
  EXPECT_EQ(testkit::read_file(ca), testkit::read_file(broker.ca_file()));
  EXPECT_THAT(settings.text(), HasSubstr("# set up by the test\n"));

  // Enrolled once: a second enrolment needs --force, and the platform is not asked.
  r = run_cli_program({"--settings", settings.file, "enroll", "CODE-2", "--server", server});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("already enrolled as drone-e2e"));
  EXPECT_THAT(platform.raw_request("ok"), HasSubstr("CODE-7731-XK"));

  // status shows no whole secret, for people or as JSON.
  for (const char* json : {"", "--json"}) {
    std::vector<std::string> args = {"--settings", settings.file, "status"};
    if (*json) args.push_back(json);
    r = run_cli_program(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr(PASSWORD)));
    EXPECT_THAT(r.out, Not(HasSubstr(TOKEN)));
    EXPECT_THAT(r.out, Not(HasSubstr("camera-pass")));
    EXPECT_THAT(r.out, HasSubstr("****6789"));
    EXPECT_THAT(r.out, HasSubstr("****ghij"));
    EXPECT_THAT(r.out, HasSubstr("drone-e2e"));
  }

  // The agent runs from those settings; the environment still wins (a local autopilot port).
  testkit::ChildProcess agent(
      {testing::orvel_edge(), "--settings", settings.file, "run"},
      {{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(detect::testing::free_udp_port())}});
  EXPECT_TRUE(agent.wait_for_stderr("MQTT connected", 20)) << agent.stderr_text() << broker.log();
  EXPECT_TRUE(
      testkit::wait_until([&] { return broker.log().find("u'drone-e2e'") != std::string::npos; },
                          std::chrono::seconds(10)))
      << broker.log();
  EXPECT_THAT(agent.stderr_text(), Not(HasSubstr(PASSWORD)));
}

TEST(CliIt, AnswersThatCannotBeUsedWriteNothing) {
  orvel::testing::EnrollPlatform platform;
  const struct {
    const char* name;
    std::string body;
    const char* message;
  } cases[] = {
      {"array", R"(["drone-1"])", "not a JSON object"},
      {"nodevice", R"({"mqtt_password": "x"})", "no usable \"device_id\""},
      {"numberdevice", R"({"device_id": 7})", "\"device_id\" that is not a text"},
      {"baddevice", R"({"device_id": "drone 7/x"})", "no usable \"device_id\""},
      {"badca", R"({"device_id": "d1", "mqtt_ca": "not a certificate"})", "not a PEM"},
      {"newline", R"({"device_id": "d1", "mqtt_password": "a\nEDGE_ALLOW_COMMANDS=all"})",
       "line break"},
      {"notjson", "<html>maintenance</html>", "not JSON"},
  };
  for (const auto& c : cases) {
    SettingsDir settings;
    const std::string before = "# mine\nEDGE_AUTOPILOT=/dev/ttyACM0\n";
    std::ofstream(settings.file) << before;
    const auto r = run_cli_program({"--settings", settings.file, "enroll", "C-1", "--server",
                                    platform.raw_answer(c.name, c.body)});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
    EXPECT_EQ(settings.text(), before) << c.name;
    EXPECT_FALSE(fs::exists(settings.dir / "mqtt-ca.crt")) << c.name;
  }
}

TEST(CliIt, EnrollErrorsReachTheOperator) {
  orvel::testing::EnrollPlatform platform;
  SettingsDir settings;
  auto r = run_cli_program({"--settings", settings.file, "enroll", "C", "--server",
                            platform.http_url("/status/400/json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("scripted 400"));
  r = run_cli_program({"--settings", settings.file, "enroll", "C", "--server", "ftp://x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Not a server address: ftp://x"));
  r = run_cli_program(
      {"--settings", settings.file, "enroll", "--server", platform.http_url("/echo")}, {}, "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No enrolment code"));
  EXPECT_FALSE(fs::exists(settings.file));
}

// Reads what the terminal shows until `done` holds or the time is up.
std::string read_terminal(int master, const std::function<bool(const std::string&)>& done) {
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done(shown) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<std::size_t>(n));
  }
  return shown;
}

TEST(CliIt, CodeTypedOnATerminalIsNotEchoed) {
  orvel::testing::EnrollPlatform platform;
  SettingsDir settings;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  std::vector<std::string> args = {
      testing::orvel_edge(),     "--settings", settings.file, "enroll", "--server",
      platform.http_url("/echo")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);
    ::dup2(fd, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown = read_terminal(
      master, [](const std::string& s) { return s.find("Enrolment code: ") != std::string::npos; });
  ASSERT_THAT(shown, HasSubstr("Enrolment code: "));
  const std::string code = "TYPED-SECRET-4242\n";
  ASSERT_EQ(::write(master, code.data(), code.size()), static_cast<ssize_t>(code.size()));
  shown += read_terminal(
      master, [](const std::string& s) { return s.find("Enrolled as") != std::string::npos; });
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_THAT(shown, HasSubstr("Enrolled as drone-echo"));
  EXPECT_THAT(shown, Not(HasSubstr("TYPED-SECRET")));
  EXPECT_EQ(Settings::load(settings.file).get("EDGE_DEVICE_ID"), "drone-echo");
}

TEST(CliIt, DetectFindsTheSimulatorAndSavesTheStableName) {
  auto sim = detect::testing::start_sim("--autopilot px4 --sysid 3 --params 20", true);
  ASSERT_FALSE(sim.device.empty());
  detect::testing::FakeTree tree;
  tree.usb_port("ttyACM0", 0x26AC);
  fs::remove(tree.paths.dev / "ttyACM0");
  fs::create_symlink(sim.device, tree.paths.dev / "ttyACM0");
  tree.dev_link("serial/by-id/usb-Holybro_Pixhawk6C-if00", "../../ttyACM0");
  SettingsDir settings;
  const std::map<std::string, std::string> env = {{"ORVEL_EDGE_SYSFS", tree.paths.sysfs.string()},
                                                  {"ORVEL_EDGE_DEV", tree.paths.dev.string()}};
  auto r =
      run_cli_program({"--settings", settings.file, "detect", "--no-udp", "--save", "--json"}, env);
  ASSERT_EQ(r.status, 0) << r.err << sim.process->stderr_text();
  EXPECT_EQ(r.out, "{\"endpoint\": \"" + tree.dev("ttyACM0") +
                       "\", \"baud\": 115200, \"sysid\": 3, \"name\": \"PX4\"}\n");
  const Settings saved = Settings::load(settings.file);
  EXPECT_EQ(saved.get("EDGE_AUTOPILOT"), tree.dev("serial/by-id/usb-Holybro_Pixhawk6C-if00"));
  EXPECT_EQ(saved.get("EDGE_BAUD"), "115200");
}

TEST(CliIt, DetectWithNothingToFindSaysWhatToCheck) {
  detect::testing::FakeTree tree;
  const auto r = run_cli_program({"detect", "--no-udp", "--json"},
                                 {{"ORVEL_EDGE_SYSFS", tree.paths.sysfs.string()},
                                  {"ORVEL_EDGE_DEV", tree.paths.dev.string()}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "null\n");
  EXPECT_THAT(r.err, HasSubstr("dialout"));
  EXPECT_THAT(r.err, HasSubstr("serial console"));
}

TEST(CliIt, RunTakesTheFileTheEnvironmentWinsAndBadSettingsStopIt) {
  SettingsDir settings;
  std::ofstream(settings.file) << "EDGE_ALLOW_COMMANDS=land\nEDGE_CAMERA_SOURCE=/dev/video0\n"
                                  "EDGE_CAMERA_WIDTH=wide\n";
  auto r = run_cli_program({"--settings", settings.file, "run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("EDGE_CAMERA_WIDTH"));

  r = run_cli_program({"--settings", settings.file, "run"}, {{"EDGE_ALLOW_COMMANDS", "Fly"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Unknown command(s) in EDGE_ALLOW_COMMANDS: ['Fly']"));

  // The environment variable names the file; a missing file is no error.
  testkit::ChildProcess agent(
      {testing::orvel_edge(), "run"},
      {{"ORVEL_EDGE_SETTINGS", (settings.dir / "missing.env").string()},
       {"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(detect::testing::free_udp_port())},
       {"EDGE_UTM", "udpout:127.0.0.1:9"}});
  EXPECT_EQ(agent.wait(1.0), std::nullopt) << agent.stderr_text();
}

TEST(CliIt, SettingCommandsEditOnlyTheirNames) {
  SettingsDir settings;
  std::ofstream(settings.file) << "# keep me\nEDGE_CAMERA_WIDTH=1280\nEDGE_UTM=mqtt://x\n";
  const std::vector<std::string> s = {"--settings", settings.file, "--no-restart"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = s;
    args.insert(args.end(), more.begin(), more.end());
    return run_cli_program(args);
  };
  EXPECT_EQ(with({"camera", "on", "rtsp://10.0.0.5/live", "--every", "2.5", "--format", "jpeg",
                  "--ground"})
                .status,
            0);
  EXPECT_EQ(with({"share-logs", "on", "--dir", "/var/lib/px4/log"}).status, 0);
  EXPECT_EQ(with({"allow-commands", "land, return_home"}).status, 0);
  auto r = with({"allow-commands", "land,Fly"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("['Fly']. Known: land, return_home, hold, takeoff, goto, velocity"));
  EXPECT_EQ(settings.text(),
            "# keep me\nEDGE_CAMERA_WIDTH=1280\nEDGE_UTM=mqtt://x\n"
            "EDGE_CAMERA_SOURCE=rtsp://10.0.0.5/live\nEDGE_CAMERA_FORMAT=jpeg\n"
            "EDGE_CAMERA_EVERY_S=2.5\nEDGE_CAMERA_GROUND=on\n"
            "EDGE_SHARE_LOGS=on\nEDGE_LOGS_DIR=/var/lib/px4/log\n"
            "EDGE_ALLOW_COMMANDS=land, return_home\n");
  EXPECT_EQ(with({"camera", "off"}).status, 0);
  EXPECT_EQ(Settings::load(settings.file).get("EDGE_CAMERA_SOURCE"), "");
  EXPECT_EQ(Settings::load(settings.file).get("EDGE_CAMERA_WIDTH"), "1280");
}

}  // namespace
}  // namespace orvel::frontend
