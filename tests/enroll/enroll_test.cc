// Server address checks and the enrolment request's handling of answers, with a fake HTTP client.
#include "enroll/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/version.h"

namespace orvel::enroll {
namespace {

using ::testing::StartsWith;

TEST(IsLocal, NamesAndAddresses) {
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"drone-hub.local", true},
      {"printer", true},  // one label: a machine on this network
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"192.168.4.1", true},
      {"169.254.1.1", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"::ffff:192.168.1.1", true},
      {"0.0.0.0", true},
      {"8.8.8.8", false},
      {"172.32.0.1", false},
      {"100.64.0.1", false},  // shared address space is not ours
      {"192.0.0.9", false},
      {"2a00:1450:4001:80b::200e", false},
      {"::ffff:8.8.8.8", false},
      {"orvel.example", false},
      {"my.local.example", false},
      {"1.2.3", false},  // not an address: a name with dots
  };
  for (const auto& c : cases) EXPECT_EQ(is_local(c.host), c.local) << c.host;
}

TEST(CheckServer, NormalisesAddresses) {
  const struct {
    const char* typed;
    bool allow_http;
    const char* result;
  } cases[] = {
      {"orvel.example", false, "https://orvel.example"},
      {"orvel.example/", false, "https://orvel.example"},
      {"orvel.example/base//", false, "https://orvel.example/base"},
      {"HTTPS://Orvel.Example:8443/x/?q=1#f", false, "https://Orvel.Example:8443/x"},
      {"https://user:pw@orvel.example/", false, "https://user:pw@orvel.example"},
      {"http://192.168.1.20:8000", false, "http://192.168.1.20:8000"},
      {"http://localhost:8000/", false, "http://localhost:8000"},
      {"http://[::1]:8000", false, "http://[::1]:8000"},
      {"http://orvel.example", true, "http://orvel.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_server(c.typed, c.allow_http), c.result) << c.typed;
}

TEST(CheckServer, RefusesWhatIsNoServer) {
  for (const char* typed : {"ftp://orvel.example", "https://", "https:///path", "http://:80",
                            "https://orvel.example:99999", "https://orvel.example:8x",
                            "orvel example", "https://orvel.example/\npath", "https://[::1"}) {
    try {
      check_server(typed, true);
      ADD_FAILURE() << "accepted " << typed;
    } catch (const EnrollmentError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Not a server address: ") + typed);
    }
  }
}

TEST(CheckServer, PlainHttpToAPublicHostNeedsAllowHttp) {
  for (const char* typed : {"http://orvel.example", "http://8.8.8.8", "http://100.64.0.1"}) {
    try {
      check_server(typed, false);
      ADD_FAILURE() << "accepted " << typed;
    } catch (const EnrollmentError& e) {
      EXPECT_STREQ(e.what(),
                   "Enrollment sends a secret: use https:// (or --allow-http on a private test "
                   "network).");
    }
  }
}

TEST(RedactUrl, HidesOnlyThePassword) {
  EXPECT_EQ(redact_url("https://user:pw@host:1/p"), "https://user:****@host:1/p");
  EXPECT_EQ(redact_url("https://user@host/p"), "https://user@host/p");
  EXPECT_EQ(redact_url("https://host/a:b@c"), "https://host/a:b@c");
}

// Records the request and answers as told.
class FakeHttp final : public HttpClient {
 public:
  HttpResponse get(const std::string&, const Headers&, const HttpOptions&) override {
    throw HttpError("unexpected GET");
  }
  HttpResponse post(const std::string& u, const Headers& h, const HttpBody& b,
                    const HttpOptions& o) override {
    url = u;
    headers = h;
    body = b.bytes();
    options = o;
    if (failure) throw HttpError(*failure);
    return response;
  }
  HttpResponse response{200, R"({"device_id": "d1"})"};
  std::optional<std::string> failure;
  std::string url, body;
  Headers headers;
  HttpOptions options;
};

std::string redeem_error(FakeHttp& http) {
  try {
    redeem("https://orvel.example", "CODE", 15, {.http = &http, .hostname = "h"});
  } catch (const EnrollmentError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Redeem, SendsTheCodeWithHostNameAndVersion) {
  FakeHttp http;
  const Json answer = redeem("https://orvel.example/base", "k\xc3\xa9y\"1", 7.5,
                             {.http = &http, .hostname = "uav-3"});
  EXPECT_EQ(answer.at("device_id").as_string(), "d1");
  EXPECT_EQ(http.url, "https://orvel.example/base/api/v1/edge/enroll/");
  EXPECT_EQ(http.body,
            "{\"code\": \"k\\u00e9y\\\"1\", \"hostname\": \"uav-3\", \"agent_version\": \"" +
                std::string(RELEASE_VERSION) + "\"}");
  EXPECT_EQ(http.headers, (Headers{{"Content-Type", "application/json"},
                                   {"User-Agent", "orvel-edge/" + std::string(RELEASE_VERSION)}}));
  EXPECT_EQ(http.options.connect_timeout_s, 7.5);
  EXPECT_EQ(http.options.wait_timeout_s, 7.5);
  EXPECT_FALSE(http.options.follow_redirects);
}

TEST(Redeem, ErrorAnswers) {
  const struct {
    long status;
    const char* body;
    const char* message;
  } cases[] = {
      {400, R"({"error": {"message": "This code has expired."}})", "This code has expired."},
      {404, R"({"error": {"message": "Unknown code."}})", "Unknown code."},
      {500, "<html>oops</html>", "HTTP 500"},
      {403, "", "HTTP 403"},
      {400, R"({"error": "flat text"})", "HTTP 400"},
      {400, R"({"error": {"message": 5}})", "HTTP 400"},
      {400, R"(["error"])", "HTTP 400"},
      {429, R"({"error": {"message": "slow down"}})",
       "Too many attempts. Wait a minute and try again."},
      {302, "", "HTTP 302"},  // not followed: the code goes only where the operator said
  };
  for (const auto& c : cases) {
    FakeHttp http;
    http.response = {c.status, c.body};
    EXPECT_EQ(redeem_error(http), c.message) << c.status << " " << c.body;
  }
}

TEST(Redeem, TransportFailureAndUnreadableSuccess) {
  FakeHttp http;
  http.failure = "Could not resolve host: orvel.example";
  EXPECT_EQ(redeem_error(http),
            "Cannot reach https://orvel.example: Could not resolve host: orvel.example");
  try {
    redeem("https://orvel.example", "C", 15, {.http = &http, .hostname = "h"});
  } catch (const EnrollmentError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), HttpError);
  }
  FakeHttp html;
  html.response = {200, "<html>welcome</html>"};
  EXPECT_THAT(redeem_error(html), StartsWith("The platform's answer is not JSON"));
}

}  // namespace
}  // namespace orvel::enroll
