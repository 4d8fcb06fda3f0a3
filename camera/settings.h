#pragma once
// Capture settings and everything about one ffmpeg run that does not depend on the running
// camera: bringing settings into range, the exact command lines, and cutting ffmpeg's output
// stream (whole JPEG or WebP files, one after the other) into single images.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace orvel::camera {

inline constexpr double MIN_EVERY_S = 1;
inline constexpr double MAX_EVERY_S = 60;
inline constexpr std::array<std::string_view, 2> FORMATS = {"webp", "jpeg"};
inline constexpr std::array<int, 5> WIDTHS = {320, 640, 960, 1280, 1920};
inline constexpr std::array<std::string_view, 10> RTSP_INPUT = {"-rtsp_transport",
                                                                "tcp",
                                                                "-fflags",
                                                                "nobuffer",
                                                                "-flags",
                                                                "low_delay",
                                                                "-max_delay",
                                                                "500000",
                                                                "-reorder_queue_size",
                                                                "0"};

struct CameraSettings {
  std::string source;
  double every_s = 3.0;
  double min_s = 1.0;
  std::string format = "webp";
  std::int64_t width = 640;
  std::int64_t quality = 75;
  double angle_deg = 90.0;
  double hfov_deg = 70.0;
  bool skip_same = false;
  bool ground = false;
  bool active = true;

  // A copy with every field in range: periods within MIN_EVERY_S..MAX_EVERY_S (every_s never
  // below min_s), an unknown format as "jpeg", the nearest width of WIDTHS (the smaller on a
  // tie), quality 1..100, hfov 10..170, angle 0..90. A NaN period or angle takes the upper bound.
  CameraSettings clamped() const;

  // Settings from a JSON object (null or {} give the defaults), clamped. Members named like a
  // field are taken, others ignored. Numbers may also come as their decimal text ("2.5");
  // width and quality are truncated toward zero; a boolean field takes the value's truth (false,
  // null, 0, "" and empty containers are false). Throws std::invalid_argument naming the field
  // when a numeric field holds something that is no number (an array, "abc", null), or when
  // width or quality is not finite.
  static CameraSettings from_dict(const Json& data);

  // The settings as a JSON object, all fields in order (for logs and tests).
  Json to_json() const;

  friend bool operator==(const CameraSettings&, const CameraSettings&) = default;
};

// ffmpeg's input options for a source: RTSP over TCP without buffering, a V4L2 device, or
// anything else read at its own rate and looped for ever, so a file behaves like a live camera.
std::vector<std::string> input_args(const std::string& source);
// Output options: one frame per period (every_s when above 0, else s.every_s) scaled to the
// width, the decimation filter for a continuous capture with skip_same, `frames` frames and an
// end when above 0, the encoder, and images on standard output.
std::vector<std::string> output_args(const CameraSettings& s, double every_s = 0.0, int frames = 0);
// The whole command line, program first: a continuous capture (frames 0) or `frames` frames.
std::vector<std::string> ffmpeg_command(const CameraSettings& s, int frames = 0,
                                        const std::string& ffmpeg = "ffmpeg");

// Takes every complete image from the front of `buffer`, in order; an incomplete image stays
// for the next call, bytes in front of an image start are dropped, and a buffer without any
// image start is emptied except for a marker begun in its last bytes ("RI", a lone FF), which
// the next read may complete. A WebP image is a RIFF chunk of its declared length; a JPEG runs from
// FF D8 to the first FF D9.
std::vector<std::string> split_frames(std::string& buffer);

// printf's "%g": at most six significant digits, no trailing zeros.
std::string format_g(double value);

}  // namespace orvel::camera
