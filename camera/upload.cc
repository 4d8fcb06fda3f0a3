/*
 * Sends one camera frame to the platform as a multipart POST. upload_frame draws a fresh boundary
 * with new_boundary, builds the URL from the server address and UPLOAD_PATH, wraps the image and
 * its meta with frame_body, and posts it through the given HttpClient. It then turns the answer's
 * status into a return value or an exception, using refusal_code to read the platform's code from
 * a refused answer's JSON body.
 */
#include "camera/upload.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "support/version.h"

namespace orvel::camera {

std::string new_boundary() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from where it stopped;
  // a zero or failing call ends it.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // After any shortfall all 16 bytes are redrawn from std::random_device, not just the missing
  // ones.
  if (got < bytes.size()) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte gives two lowercase hex digits, high nibble first (0x4a gives "4a"), so the boundary
  // is always 32 characters.
  for (std::uint8_t b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

std::string frame_body(const std::string& boundary, const std::string& image, const Json& meta) {
  // Only a "RIFF" start marks WebP; anything else, an image under four bytes included, is labelled
  // JPEG.
  const bool webp = image.size() >= 4 && std::memcmp(image.data(), "RIFF", 4) == 0;
  const char* ext = webp ? "webp" : "jpeg";
  const char* type = webp ? "image/webp" : "image/jpeg";
  const std::string json = to_json(meta);
  std::string body;
  body.reserve(image.size() + json.size() + 300);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"meta\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  body += json + "\r\n";
  body += "--" + boundary + "\r\n";
  body += std::string("Content-Disposition: form-data; name=\"file\"; filename=\"frame.") + ext +
          "\"\r\n";
  body += std::string("Content-Type: ") + type + "\r\n\r\n";
  body += image;
  // The CRLF ends the image part, and the trailing "--" after the boundary closes the whole body.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

namespace {

std::string refusal_code(const std::string& body) {
  // An empty body is parsed as "{}" so it gives "" like a body with no code; unparsable or
  // non-object bodies also give "".
  const std::optional<Json> parsed = parse_json(body.empty() ? "{}" : body);
  if (!parsed || !parsed->is_object()) return "";
  const Json* code = parsed->find("code");
  if (code == nullptr || is_falsy(*code)) return "";
  return text_form(*code);
}

}  // namespace

int upload_frame(HttpClient& http, const std::string& server, const std::string& device_id,
                 const std::string& token, const std::string& image, const Json& meta,
                 double timeout) {
  const std::string boundary = new_boundary();
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + UPLOAD_PATH;
  const Headers headers = {
      {"Authorization", "Edge " + device_id + ":" + token},
      {"User-Agent", "orvel-edge/" + std::string(RELEASE_VERSION)},
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
  };
  HttpOptions options;
  options.connect_timeout_s = timeout;
  options.wait_timeout_s = timeout;
  const HttpResponse response =
      http.post(url, headers, HttpBody(frame_body(boundary, image, meta)), options);
  const long status = response.status;
  // Any other status below 500, 1xx and 3xx included, falls through to FrameRefused.
  if (status >= 200 && status <= 299) return static_cast<int>(status);
  if (status >= 500) throw HttpError("HTTP " + std::to_string(status));
  throw FrameRefused(static_cast<int>(status), refusal_code(response.body));
}

}  // namespace orvel::camera
