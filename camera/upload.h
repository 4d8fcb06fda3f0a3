#pragma once
// One camera frame to the platform: a multipart POST with the frame's JSON description ("meta")
// first and the image second.

#include <stdexcept>
#include <string>

#include "support/http.h"
#include "support/json.h"

namespace orvel::camera {

inline constexpr const char* UPLOAD_PATH = "/api/v1/edge/frames/";

// The platform answered with a status below 500 other than 2xx: the frame will not be taken.
// `code` is the platform's refusal code, "" when it gave none.
class FrameRefused : public std::runtime_error {
 public:
  FrameRefused(int http_status, std::string refusal_code)
      : std::runtime_error("HTTP " + std::to_string(http_status) + " " + refusal_code),
        status(http_status),
        code(std::move(refusal_code)) {}
  int status;
  std::string code;
};

// Sends one frame and returns the 2xx status. Throws FrameRefused for a refusal, HttpError for
// a failure below HTTP (with the client's message) and for a status of 500 or more ("HTTP 503"),
// which the caller retries like a network failure. `timeout` limits the connection and every
// wait on it, in seconds.
int upload_frame(HttpClient& http, const std::string& server, const std::string& device_id,
                 const std::string& token, const std::string& image, const Json& meta,
                 double timeout = 20);

// The request body for a boundary, and the random boundary drawn for each request (32 hex
// digits of a version 4 UUID).
std::string frame_body(const std::string& boundary, const std::string& image, const Json& meta);
std::string new_boundary();

}  // namespace orvel::camera
