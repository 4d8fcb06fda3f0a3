// The upload request as the HTTP client receives it (a recording fake), and what each answer
// of the platform becomes.

#include "logs/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "tests/logs/files.h"

namespace orvel::logs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;

// Records each POST with its body as it would be sent, and answers as told.
class FakeHttp final : public HttpClient {
 public:
  // One recorded call; body holds the bytes read from the HttpBody at call time, and length is the
  // size the body announced, so tests can check that the two agree.
  struct Post {
    std::string url;
    Headers headers;
    std::string body;
    std::uint64_t length;
    HttpOptions options;
  };

  // Uploads use only POST, so a GET throws and fails any test that makes one.
  HttpResponse get(const std::string&, const Headers&, const HttpOptions&) override {
    throw std::logic_error("no GET expected");
  }
  HttpResponse post(const std::string& url, const Headers& headers, const HttpBody& body,
                    const HttpOptions& options) override {
    // The call is recorded before fail runs, so an attempt that then throws still shows in posts.
    posts.push_back({url, headers, body.bytes(), body.length(), options});
    if (fail) fail();
    // Every answer has the same "{}" body; only the status changes between tests.
    return {status, "{}"};
  }

  // Defaults to 201, the answer the first test expects upload to pass back.
  long status = 201;
  // When set, it runs on each POST after the call is recorded; tests make it throw to stand for a
  // failure below HTTP.
  std::function<void()> fail;
  std::vector<Post> posts;
};

// Returns the value of the first header whose name matches exactly, case included, or "<absent>"
// so that a missing header never equals a real value.
std::string header(const Headers& headers, const std::string& name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "<absent>";
}

class UploadTest : public ::testing::Test {
 protected:
  // Writes bytes to a file of that name in the test's temporary folder and returns its path for
  // upload.
  std::filesystem::path log(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    write_file(path, bytes);
    return path;
  }
  TempDir dir_;
  FakeHttp http_;
};

TEST_F(UploadTest, RequestCarriesTheFileAsOneMultipartPart) {
  const std::string bytes(1000, '\x7f');
  const auto path = log("log.ulg", bytes);
  // After the path come the time-out in seconds (42), an empty name so the file's own name is
  // announced, and the request id; the answered status is passed back.
  EXPECT_EQ(upload(http_, "https://orvel.example", "dev-1", "tok", path, 42, "", "req-9"), 201);

  ASSERT_EQ(http_.posts.size(), 1u);
  const auto& post = http_.posts[0];
  EXPECT_EQ(post.url, "https://orvel.example/api/v1/edge/logs/");
  std::vector<std::string> names;
  for (const auto& h : post.headers) names.push_back(h.first);
  // The order of the headers is checked, not only their presence.
  EXPECT_THAT(names, ElementsAre("Authorization", "User-Agent", "Content-Type", "Content-Length",
                                 "X-Orvel-Request"));
  EXPECT_EQ(header(post.headers, "Authorization"), "Edge dev-1:tok");
  EXPECT_EQ(header(post.headers, "User-Agent"), "orvel-edge/0.1.0");
  EXPECT_EQ(header(post.headers, "X-Orvel-Request"), "req-9");
  EXPECT_EQ(header(post.headers, "Content-Length"), "1183");  // 1000 + 7 + 176
  EXPECT_EQ(post.length, 1183u);

  std::smatch m;
  const std::string content_type = header(post.headers, "Content-Type");
  ASSERT_TRUE(
      std::regex_match(content_type, m, std::regex("multipart/form-data; boundary=([0-9a-f]{32})")))
      << content_type;
  const std::string b = m[1];
  // In the 32 hex digits of a UUID without dashes, index 12 is the version digit and index 16
  // holds the variant bits, so it must be 8, 9, a or b.
  EXPECT_EQ(b[12], '4') << "version-4 UUID";
  EXPECT_NE(std::string("89ab").find(b[16]), std::string::npos) << "UUID variant";
  // The body is a single part: the boundary line, headers naming the file, a blank line, the raw
  // bytes, then the closing boundary ending in --.
  EXPECT_EQ(post.body,
            "--" + b +
                "\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"log.ulg\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                bytes + "\r\n--" + b + "--\r\n");

  // The time-out is per network wait, not for the whole transfer; redirects are not followed.
  EXPECT_EQ(post.options.connect_timeout_s, 42);
  EXPECT_EQ(post.options.wait_timeout_s, 42);
  EXPECT_EQ(post.options.total_timeout_s, 0);
  EXPECT_FALSE(post.options.follow_redirects);
}

TEST_F(UploadTest, ServerAddressAndRequestIdVariants) {
  const auto path = log("a.bin", "x");
  // A server address with no, one or two trailing slashes must give the same endpoint with no
  // doubled slash; time-out, name and request id are left to their defaults.
  for (const std::string server : {"http://h:8000", "http://h:8000/", "http://h:8000//"})
    upload(http_, server, "d", "t", path);
  for (const auto& post : http_.posts) {
    EXPECT_EQ(post.url, "http://h:8000/api/v1/edge/logs/");
    EXPECT_EQ(header(post.headers, "X-Orvel-Request"), "<absent>");
    // 300 seconds is the wait used when no time-out is passed.
    EXPECT_EQ(post.options.wait_timeout_s, 300);
  }
  // A fresh boundary for every body.
  std::set<std::string> types;
  for (const auto& post : http_.posts) types.insert(header(post.headers, "Content-Type"));
  // Three distinct Content-Type values mean three distinct boundaries across the three posts.
  EXPECT_EQ(types.size(), 3u);
}

TEST_F(UploadTest, AnnouncedNameIsCleanedAndCountedInBytes) {
  struct Case {
    std::string file, name, announced;
  };
  // Each case gives the name on disk, the name passed to upload and the name expected in the part
  // header: quotes, CR and LF are dropped, tabs and valid UTF-8 pass through, and each byte of an
  // invalid sequence becomes one fixed three-byte replacement, so the cut-off pair gives two
  // replacements and the surrogate gives three.
  const Case cases[] = {
      {"log.ulg", "", "log.ulg"},
      {"log.ulg", "other name.ulg", "other name.ulg"},
      {"log.ulg", "a\"b\rc\nd.ulg", "abcd.ulg"},
      {"q\"uo\nte.ulg", "", "quote.ulg"},
      {"flüg_ß.ulg", "", "flüg_ß.ulg"},
      // Bytes that are not UTF-8 would make the header unreadable for the platform.
      {"bad\xff\xfe.ulg", "", "bad\xef\xbf\xbd\xef\xbf\xbd.ulg"},
      {"x.ulg", "\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"x.ulg", "\xed\xa0\x80.ulg", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.ulg"},  // a surrogate
      {"x.ulg", "tab\there.ulg", "tab\there.ulg"},
  };
  for (const auto& c : cases) {
    http_.posts.clear();
    // The content is always 10 bytes, so the length check isolates the name's share.
    const auto path = log(c.file, "0123456789");
    upload(http_, "http://h", "d", "t", path, 300, c.name);
    ASSERT_EQ(http_.posts.size(), 1u);
    const auto& post = http_.posts[0];
    EXPECT_THAT(post.body, HasSubstr("; filename=\"" + c.announced + "\"\r\n")) << c.file;
    // The name is counted in bytes after cleaning: "flüg_ß.ulg" is 12 bytes, giving 10 + 12 + 176
    // = 198, and the replaced "bad" name grows from 9 to 13 bytes.
    EXPECT_EQ(post.length, 10 + c.announced.size() + 176) << c.file;
    // The bytes produced must match the announced length, so Content-Length never disagrees with
    // what is sent.
    EXPECT_EQ(post.body.size(), post.length);
  }
}

TEST_F(UploadTest, AnswersBecomeStatusesOrErrors) {
  struct Case {
    long status;
    std::optional<int> returned;
    std::string refused;  // UploadRefused message
    std::string error;    // UploadStatusError message
  };
  // 2xx and the statuses 400, 409 and 413 come back as numbers; 401 and 403 raise UploadRefused
  // with a fixed text; any other status, a redirect or 100 included, raises UploadStatusError
  // carrying it.
  const Case cases[] = {
      {201, 201, "", ""},
      {200, 200, "", ""},
      {204, 204, "", ""},
      {400, 400, "", ""},
      {409, 409, "", ""},
      {413, 413, "", ""},
      {401, std::nullopt, "upload key refused (enroll again)", ""},
      {403, std::nullopt, "the plan's log storage is full", ""},
      {404, std::nullopt, "", "HTTP 404"},
      {500, std::nullopt, "", "HTTP 500"},
      {302, std::nullopt, "", "HTTP 302"},
      {100, std::nullopt, "", "HTTP 100"},
  };
  const auto path = log("log.ulg", "data");
  for (const auto& c : cases) {
    http_.status = c.status;
    SCOPED_TRACE(c.status);
    if (c.returned) {
      EXPECT_EQ(upload(http_, "http://h", "d", "t", path), *c.returned);
    } else if (!c.refused.empty()) {
      try {
        upload(http_, "http://h", "d", "t", path);
        ADD_FAILURE() << "no UploadRefused";
      } catch (const UploadRefused& e) {
        EXPECT_EQ(std::string(e.what()), c.refused);
        // Callers tell refusals from I/O errors by kind.
        EXPECT_EQ(dynamic_cast<const HttpError*>(&e), nullptr);
      }
    } else {
      try {
        upload(http_, "http://h", "d", "t", path);
        ADD_FAILURE() << "no error";
      } catch (const UploadStatusError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
        // status() hands back the number, so callers need not parse the message.
        EXPECT_EQ(e.status(), c.status);
      }
    }
  }
}

// HttpError covers both an unusable file and a transport failure, and the transport's exception
// passes through upload with its message intact.
TEST_F(UploadTest, FailuresBelowHttpReachTheCallerUnchanged) {
  // A file that is missing or not a regular file: nothing is sent.
  EXPECT_THROW(upload(http_, "http://h", "d", "t", dir_ / "missing.ulg"), HttpError);
  std::filesystem::create_directory(dir_ / "dir.ulg");
  // A directory with a log-like name is refused as well.
  EXPECT_THROW(upload(http_, "http://h", "d", "t", dir_ / "dir.ulg"), HttpError);
  // Both file failures happen before the client is called.
  EXPECT_TRUE(http_.posts.empty());

  const auto path = log("log.ulg", "data");
  // The throw comes from inside post, after the request was recorded, and stands for a connection
  // error.
  http_.fail = [] { throw HttpError("Connection refused"); };
  try {
    upload(http_, "http://h", "d", "t", path);
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), "Connection refused");
  }
}

TEST_F(UploadTest, LengthIsFixedWhenTheBodyIsMadeAndTheFileIsReadWhenSent) {
  const auto path = log("log.ulg", "first");
  // Body measures the file when it is built: the head is 136 bytes plus the 7-byte name, the tail
  // is 40, and together they make the 176 bytes of framing used in the tests above.
  const Body body(path);
  EXPECT_EQ(body.length(), 5u + 7 + 176);
  EXPECT_EQ(body.head().size(), 136u + 7);
  EXPECT_EQ(body.tail().size(), 40u);
  write_file(path, "FIRST and more");  // grew after the length was fixed
  EXPECT_EQ(body.length(), 5u + 7 + 176);
  // The file is read when the body is sent, but only the length fixed earlier is taken: "FIRST and
  // more" is cut to its first five bytes, so the body still matches its announced length.
  EXPECT_EQ(body.http_body().bytes(), body.head() + "FIRST" + body.tail());
}

}  // namespace
}  // namespace orvel::logs
