// The upload client with libcurl against a local stand-in of the platform's log endpoint
// (log_platform.py), over plain HTTP and TLS: the bytes on the wire, every answer, and servers
// that stall or cannot be reached.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logs/upload.h"
#include "tests/logs/files.h"
#include "tests/logs/log_platform.h"

namespace orvel::logs {
namespace {

using ::testing::ElementsAre;
using testing::LogPlatform;
using testing::TempDir;
using testing::write_file;

// Runs http_global_init once before any test; gtest owns the environment given to
// AddGlobalTestEnvironment.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { http_global_init(); }
};
[[maybe_unused]] const auto* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Each seed always gives the same bytes, taken from the low byte of each mt19937 output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A loopback port with nothing listening on it.
int closed_port() {
  // The port is left zero, so bind takes a free port chosen by the kernel, and getsockname reads
  // it back; after close nothing listens there, so a connection is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class UploadIt : public ::testing::Test {
 protected:
  // One server serves the whole suite; it is deleted before its folder because it writes its
  // records there.
  static void SetUpTestSuite() {
    server_dir_ = new TempDir;
    platform_ = new LogPlatform(server_dir_->path());
  }
  static void TearDownTestSuite() {
    delete platform_;
    delete server_dir_;
  }

  int send(const std::string& server, const std::filesystem::path& path, double timeout = 10,
           const std::string& request_id = "") {
    // Fixed credentials and the platform's test CA, so only the server, file, timeout and request
    // id vary.
    return upload(http_, server, "dev-1", "tok", path, timeout, "", request_id, platform_->ca_file);
  }

  static TempDir* server_dir_;
  static LogPlatform* platform_;
  TempDir dir_;
  CurlHttpClient http_;
};
TempDir* UploadIt::server_dir_ = nullptr;
LogPlatform* UploadIt::platform_ = nullptr;

TEST_F(UploadIt, BodyArrivesByteForByteWithItsLengthOverPlainAndTls) {
  // Larger than one read and than the size at which libcurl would wait for "100 Continue".
  const std::string bytes = random_bytes(2 * 1024 * 1024 + 17, 7);
  const auto path = dir_ / "flight 7.ulg";
  write_file(path, bytes);
  for (const std::string& server : {platform_->plain(), platform_->tls()}) {
    SCOPED_TRACE(server);
    // The server is shared across tests, so the check counts from the requests that came before.
    const std::size_t before = platform_->requests().size();
    EXPECT_EQ(send(server, path, 10, "req-1"), 201);
    const auto requests = platform_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/edge/logs/");
    EXPECT_FALSE(r.chunked);
    EXPECT_TRUE(r.header("Transfer-Encoding").empty());
    EXPECT_TRUE(r.header("Expect").empty());
    EXPECT_THAT(r.header("Authorization"), ElementsAre("Edge dev-1:tok"));
    EXPECT_THAT(r.header("User-Agent"), ElementsAre("orvel-edge/0.1.0"));
    EXPECT_THAT(r.header("X-Orvel-Request"), ElementsAre("req-1"));
    // The file, its name and 176 bytes of fixed multipart framing: 2097169 + 12 + 176 = 2097357.
    const std::uint64_t length = bytes.size() + std::string("flight 7.ulg").size() + 176;
    EXPECT_THAT(r.header("Content-Length"), ElementsAre(std::to_string(length)));
    ASSERT_EQ(r.header("Content-Type").size(), 1u);
    std::smatch m;
    const std::string type = r.header("Content-Type")[0];
    // The boundary may be any 32 characters; it is captured so that the whole body can be compared
    // exactly.
    ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/form-data; boundary=(.{32})")));
    const std::string b = m[1];
    ASSERT_TRUE(r.body.has_value());
    EXPECT_TRUE(*r.body == "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"flight 7.ulg\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n" +
                               bytes + "\r\n--" + b + "--\r\n")
        << "body differs";
  }
}

TEST_F(UploadIt, EveryAnswerOfThePlatform) {
  const auto path = dir_ / "log.bin";
  write_file(path, random_bytes(5000, 1));
  struct Case {
    int status;
    std::string outcome;  // the returned status, or the error's kind and text
  };
  // 2xx answers and 400, 409 and 413 come back as the status. 401 and 403 throw UploadRefused with
  // a text of their own, and other codes throw HttpError naming the code.
  const Case cases[] = {
      {201, "201"},
      {200, "200"},
      {400, "400"},
      {409, "409"},
      {413, "413"},
      {401, "refused: upload key refused (enroll again)"},
      {403, "refused: the plan's log storage is full"},
      {404, "error: HTTP 404"},
      {500, "error: HTTP 500"},
  };
  for (const auto& c : cases) {
    for (const std::string& server : {platform_->plain("/status/" + std::to_string(c.status)),
                                      platform_->tls("/status/" + std::to_string(c.status))}) {
      std::string outcome;
      try {
        outcome = std::to_string(send(server, path));
      } catch (const UploadRefused& e) {
        outcome = std::string("refused: ") + e.what();
      } catch (const HttpError& e) {
        outcome = std::string("error: ") + e.what();
      }
      EXPECT_EQ(outcome, c.outcome) << server;
    }
  }
}

TEST_F(UploadIt, StalledUnreachableOrUntrustedServersFailPromptly) {
  const auto path = dir_ / "log.tlog";
  write_file(path, random_bytes(300000, 2));
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
  // The test CA is not in the system store: without it, verification refuses the server.
  CurlHttpClient http;
  const auto untrusted = [&] { upload(http, platform_->tls(), "d", "t", path, 5); };
  struct Case {
    std::string what;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"reads nothing", [&] { send(platform_->plain("/stall"), path, 1); }},
      {"never answers", [&] { send(platform_->plain("/slow-answer"), path, 1); }},
      {"never answers over TLS", [&] { send(platform_->tls("/slow-answer"), path, 1); }},
      {"unreachable", [&] { send(unreachable, path, 1); }},
      {"untrusted certificate", untrusted},
  };
  // Each case allows 1 s (5 s without the CA), and each must throw HttpError within 8 s of wall
  // time.
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(c.call(), HttpError) << c.what;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 8)
        << c.what;
  }
}

}  // namespace
}  // namespace orvel::logs
