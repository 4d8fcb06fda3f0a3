#include "camera/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvel::camera {

namespace {

// min(max(v, lo), hi), with NaN taking the upper bound.
double limit(double v, double lo, double hi) {
  if (std::isnan(v)) return hi;
  return std::max(std::min(v, hi), lo);
}

std::int64_t limit_int(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return std::max(std::min(v, hi), lo);
}

// A number of a numeric field: a JSON number, a boolean (as 0 or 1) or decimal text.
double number_of(const Json& value, std::string_view field) {
  if (value.is_number()) return value.as_double();
  if (value.is_bool()) return value.as_bool() ? 1.0 : 0.0;
  if (value.is_string()) {
    std::string text = value.as_string();
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    if (first != std::string::npos) {
      text = text.substr(first, last - first + 1);
      const char* begin = text.c_str();
      char* end = nullptr;
      errno = 0;
      const double v = std::strtod(begin, &end);
      // strtod also reads hexadecimal; only plain decimal text counts as a number here.
      const bool hex = text.find_first_of("xX") != std::string::npos;
      if (end != begin && *end == '\0' && !hex) return v;
    }
  }
  throw std::invalid_argument(std::string(field) + " is not a number");
}

// An integer field: truncated toward zero, saturated at the 64-bit range.
std::int64_t integer_of(const Json& value, std::string_view field) {
  if (value.is_int()) return value.as_int();
  const double v = number_of(value, field);
  if (!std::isfinite(v)) throw std::invalid_argument(std::string(field) + " is not a number");
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(v));
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.as_string();
  if (is_falsy(value)) return "";
  return text_form(value);
}

}  // namespace

std::string format_g(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

CameraSettings CameraSettings::clamped() const {
  CameraSettings c = *this;
  c.min_s = limit(c.min_s, MIN_EVERY_S, MAX_EVERY_S);
  c.every_s = limit(c.every_s, c.min_s, MAX_EVERY_S);
  if (std::find(FORMATS.begin(), FORMATS.end(), c.format) == FORMATS.end()) c.format = "jpeg";
  // Distances in unsigned arithmetic would overflow for huge values; compare as doubles, which
  // is exact enough to tell the nearest of five far-apart widths.
  int best = WIDTHS[0];
  double best_distance = std::numeric_limits<double>::infinity();
  for (int w : WIDTHS) {
    const double d = std::fabs(static_cast<double>(c.width) - w);
    if (d < best_distance) {
      best = w;
      best_distance = d;
    }
  }
  c.width = best;
  c.quality = limit_int(c.quality, 1, 100);
  c.hfov_deg = limit(c.hfov_deg, 10, 170);
  c.angle_deg = limit(c.angle_deg, 0, 90);
  return c;
}

CameraSettings CameraSettings::from_dict(const Json& data) {
  CameraSettings s;
  if (!data.is_object()) return s.clamped();
  for (const auto& [key, value] : data.as_object()) {
    if (key == "source") {
      s.source = text_of(value);
    } else if (key == "every_s") {
      s.every_s = number_of(value, key);
    } else if (key == "min_s") {
      s.min_s = number_of(value, key);
    } else if (key == "format") {
      s.format = value.is_string() ? value.as_string() : "";
    } else if (key == "width") {
      s.width = integer_of(value, key);
    } else if (key == "quality") {
      s.quality = integer_of(value, key);
    } else if (key == "angle_deg") {
      s.angle_deg = number_of(value, key);
    } else if (key == "hfov_deg") {
      s.hfov_deg = number_of(value, key);
    } else if (key == "skip_same") {
      s.skip_same = !is_falsy(value);
    } else if (key == "ground") {
      s.ground = !is_falsy(value);
    } else if (key == "active") {
      s.active = !is_falsy(value);
    }
  }
  return s.clamped();
}

Json CameraSettings::to_json() const {
  return Json::object({{"source", source},
                       {"every_s", every_s},
                       {"min_s", min_s},
                       {"format", format},
                       {"width", width},
                       {"quality", quality},
                       {"angle_deg", angle_deg},
                       {"hfov_deg", hfov_deg},
                       {"skip_same", skip_same},
                       {"ground", ground},
                       {"active", active}});
}

std::vector<std::string> input_args(const std::string& source) {
  std::vector<std::string> args;
  if (source.starts_with("rtsp://") || source.starts_with("rtsps://")) {
    args.assign(RTSP_INPUT.begin(), RTSP_INPUT.end());
    args.insert(args.end(), {"-i", source});
  } else if (source.starts_with("/dev/video")) {
    args = {"-f", "v4l2", "-i", source};
  } else {
    args = {"-re", "-stream_loop", "-1", "-i", source};
  }
  return args;
}

std::vector<std::string> output_args(const CameraSettings& s, double every_s, int frames) {
  const double period = every_s > 0 ? every_s : s.every_s;
  std::string filters = "fps=1/" + format_g(period) + ",scale=" + std::to_string(s.width) + ":-2";
  if (s.skip_same && frames == 0) {
    const double ratio = 30.0 / period;
    const long long n = std::isfinite(ratio) ? static_cast<long long>(ratio) - 1 : 1;
    filters += ",mpdecimate=max=" + std::to_string(std::max(n, 1LL));
  }
  std::vector<std::string> args = {"-an", "-vf", filters, "-fps_mode", "vfr"};
  if (frames > 0) args.insert(args.end(), {"-frames:v", std::to_string(frames)});
  if (s.format == "webp") {
    args.insert(args.end(), {"-c:v", "libwebp", "-quality", std::to_string(s.quality)});
  } else {
    const long q = std::lround(2.0 + static_cast<double>(100 - s.quality) * 29.0 / 99.0);
    args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", std::to_string(q)});
  }
  args.insert(args.end(), {"-f", "image2pipe", "-"});
  return args;
}

std::vector<std::string> ffmpeg_command(const CameraSettings& s, int frames,
                                        const std::string& ffmpeg) {
  std::vector<std::string> cmd = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin"};
  const std::vector<std::string> in = input_args(s.source);
  const std::vector<std::string> out = output_args(s, frames > 0 ? 1.0 : s.every_s, frames);
  cmd.insert(cmd.end(), in.begin(), in.end());
  cmd.insert(cmd.end(), out.begin(), out.end());
  return cmd;
}

namespace {

// First position of a two-byte pair at or after `from`, or npos.
std::size_t find_pair(const std::string& b, std::size_t from, char first, char second) {
  const char* data = b.data();
  const std::size_t size = b.size();
  while (from + 1 < size) {
    const void* hit = std::memchr(data + from, first, size - from - 1);
    if (hit == nullptr) return std::string::npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (data[at + 1] == second) return at;
    from = at + 1;
  }
  return std::string::npos;
}

constexpr char FF = static_cast<char>(0xFF);

// How many bytes at the end of `rest` begin an image marker ("R", "RI", "RIF", or FF).
std::size_t marker_prefix(std::string_view rest) {
  for (std::string_view tail : {"RIF", "RI", "R"})
    if (rest.ends_with(tail)) return tail.size();
  return !rest.empty() && rest.back() == FF ? 1 : 0;
}
constexpr char SOI = static_cast<char>(0xD8);
constexpr char EOI = static_cast<char>(0xD9);

}  // namespace

std::vector<std::string> split_frames(std::string& buffer) {
  std::vector<std::string> images;
  // Consumed bytes are removed once at the end, not after every image.
  std::size_t pos = 0;
  const std::size_t size = buffer.size();
  for (;;) {
    const std::size_t left = size - pos;
    const char* at = buffer.data() + pos;
    if (left >= 4 && std::memcmp(at, "RIFF", 4) == 0 && left >= 12) {
      const auto* u = reinterpret_cast<const unsigned char*>(at + 4);
      const std::uint64_t chunk =
          static_cast<std::uint64_t>(u[0]) | (static_cast<std::uint64_t>(u[1]) << 8) |
          (static_cast<std::uint64_t>(u[2]) << 16) | (static_cast<std::uint64_t>(u[3]) << 24);
      const std::uint64_t length = 8 + chunk;
      if (left < length) break;
      images.emplace_back(at, static_cast<std::size_t>(length));
      pos += static_cast<std::size_t>(length);
      continue;
    }
    if (left >= 2 && at[0] == FF && at[1] == SOI) {
      const std::size_t end = find_pair(buffer, pos + 2, FF, EOI);
      if (end == std::string::npos) break;
      images.emplace_back(at, end + 2 - pos);
      pos = end + 2;
      continue;
    }
    // Garbage (or a RIFF header still short of 12 bytes) at the front: skip to the first
    // image start, or drop everything when there is none.
    const std::string_view rest(at, left);
    const std::size_t riff = rest.find("RIFF");
    const std::size_t soi = rest.find(std::string_view("\xFF\xD8", 2));
    const std::size_t start = std::min(riff, soi);
    if (start == std::string_view::npos) {
      // Nothing but garbage; only a marker that a read cut in two is kept, so that the image
      // behind it is not lost with the garbage.
      pos = size - marker_prefix(rest);
      break;
    }
    if (start == 0) break;
    pos += start;
  }
  buffer.erase(0, pos);
  return images;
}

}  // namespace orvel::camera
