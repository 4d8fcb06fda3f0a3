// Enrolment against a local stand-in platform over real HTTP and HTTPS.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "enroll/enroll.h"
#include "support/version.h"
#include "tests/enroll/platform_rig.h"

namespace orvel::enroll {
namespace {

using ::testing::StartsWith;

// A loopback port on which nothing listens: bound, then closed again.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { http_global_init(); }
};
[[maybe_unused]] const auto* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

class EnrollIt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_ = new testing::EnrollPlatform(); }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  static std::string error_of(const std::string& server, const RedeemOptions& options = {}) {
    try {
      redeem(server, "CODE-1", 5, options);
    } catch (const EnrollmentError& e) {
      return e.what();
    }
    return "(no error)";
  }
  static testing::EnrollPlatform* platform_;
};
testing::EnrollPlatform* EnrollIt::platform_ = nullptr;

TEST_F(EnrollIt, RequestOnTheWireByteForByte) {
  const std::string server = check_server(platform_->http_url("/echo/"), false);
  const Json answer = redeem(server, "ABC-123 \"x\"", 5, {.hostname = "uav-7"});
  const Json& request = answer.at("request");
  EXPECT_EQ(request.at("path").as_string(), "/echo/api/v1/edge/enroll/");
  const std::string body =
      "{\"code\": \"ABC-123 \\\"x\\\"\", \"hostname\": \"uav-7\", "
      "\"agent_version\": \"" +
      std::string(RELEASE_VERSION) + "\"}";
  EXPECT_EQ(request.at("body").as_string(), body);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : request.at("headers").as_array())
    headers.emplace_back(h.at(0).as_string(), h.at(1).as_string());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(platform_->plain)},
      {"Accept", "*/*"},
      {"Content-Type", "application/json"},
      {"User-Agent", "orvel-edge/" + std::string(RELEASE_VERSION)},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(headers, expected);
}

TEST_F(EnrollIt, ErrorStatuses) {
  const struct {
    const char* prefix;
    const char* message;
  } cases[] = {
      {"/status/400/json", "scripted 400"},
      {"/status/403/json", "scripted 403"},
      {"/status/404/empty", "HTTP 404"},
      {"/status/409/other", "HTTP 409"},
      {"/status/429/json", "Too many attempts. Wait a minute and try again."},
      {"/status/500/html", "HTTP 500"},
      {"/status/503/json", "scripted 503"},
      {"/nothing", "HTTP 404"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(platform_->http_url(c.prefix)), c.message) << c.prefix;
}

TEST_F(EnrollIt, SuccessThatIsNotJson) {
  const std::string server = platform_->raw_answer("html", "<html>hello</html>");
  EXPECT_THAT(error_of(server), StartsWith("The platform's answer is not JSON"));
  EXPECT_THAT(platform_->raw_request("html"), ::testing::HasSubstr("\"CODE-1\""));
}

TEST_F(EnrollIt, UnreachablePlatform) {
  const std::string server = "http://127.0.0.1:" + std::to_string(closed_port());
  EXPECT_THAT(error_of(server), StartsWith("Cannot reach " + server + ": "));
}

TEST_F(EnrollIt, HttpsWithTheTestCa) {
  const std::string server = platform_->https_url("/echo");
  const Json answer = redeem(server, "C", 5, {.ca_file = platform_->ca_file});
  EXPECT_EQ(answer.at("device_id").as_string(), "drone-echo");
  // Without the test CA the platform's certificate is not trusted: the code is never sent.
  EXPECT_THAT(error_of(server), StartsWith("Cannot reach " + server + ": "));
}

}  // namespace
}  // namespace orvel::enroll
