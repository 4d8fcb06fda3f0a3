// Capture settings, ffmpeg command lines and the splitting of ffmpeg's image stream.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera/settings.h"
#include "support/json.h"

namespace orvel::camera {
namespace {

using Args = std::vector<std::string>;

Json parse(const std::string& text) {
  return parse_json_or_throw(text);
}

// Any JSON that is not an object with known members, including null, a list or a string, yields
// exactly the default-constructed settings, whose values are listed here.
TEST(CameraSettings, DefaultsFromNothingEmptyOrUnknownMembers) {
  const CameraSettings defaults;
  for (const char* text : {"null", "{}", R"({"colour": "red", "fps": 30})", "[1, 2]", "\"x\""}) {
    SCOPED_TRACE(text);
    const CameraSettings s = CameraSettings::from_dict(parse(text));
    EXPECT_EQ(s, defaults);
    EXPECT_EQ(s.source, "");
    EXPECT_EQ(s.every_s, 3.0);
    EXPECT_EQ(s.min_s, 1.0);
    EXPECT_EQ(s.format, "webp");
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.quality, 75);
    EXPECT_EQ(s.angle_deg, 90.0);
    EXPECT_EQ(s.hfov_deg, 70.0);
    EXPECT_FALSE(s.skip_same);
    EXPECT_FALSE(s.ground);
    EXPECT_TRUE(s.active);
  }
}

TEST(CameraSettings, ClampingBringsEveryFieldIntoRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* json;
    double every_s, min_s;
    const char* format;
    std::int64_t width, quality;
    double angle_deg, hfov_deg;
  };
  // The expected values pin the clamping rules. every_s and min_s go into 1..60, and every_s is
  // raised to min_s (min 10, every 5 gives 10 and 10); NaN goes to 60 and minus infinity to 1. Any
  // format but exactly "webp" becomes "jpeg". Width snaps to the nearest of 320, 640, 960, 1280
  // and 1920, a tie going down (800 gives 640, 480 gives 320). Quality is cut to a whole number in
  // 1..100 (75.9 gives 75). hfov_deg goes into 10..170 and angle_deg into 0..90, NaN taking the
  // top. Numeric text and true are read as numbers.
  const Case cases[] = {
      {R"({"every_s": 0.2})", 1.0, 1.0, "webp", 640, 75, 90, 70},
      {R"({"every_s": 500})", 60.0, 1.0, "webp", 640, 75, 90, 70},
      {R"({"min_s": 10, "every_s": 5})", 10.0, 10.0, "webp", 640, 75, 90, 70},
      {R"({"min_s": 0})", 3.0, 1.0, "webp", 640, 75, 90, 70},
      {R"({"min_s": 100, "every_s": 5})", 60.0, 60.0, "webp", 640, 75, 90, 70},
      {R"({"every_s": NaN, "min_s": NaN})", 60.0, 60.0, "webp", 640, 75, 90, 70},
      {R"({"every_s": -Infinity})", 1.0, 1.0, "webp", 640, 75, 90, 70},
      {R"({"format": "png"})", 3.0, 1.0, "jpeg", 640, 75, 90, 70},
      {R"({"format": "WEBP"})", 3.0, 1.0, "jpeg", 640, 75, 90, 70},
      {R"({"format": "jpeg"})", 3.0, 1.0, "jpeg", 640, 75, 90, 70},
      {R"({"format": 5})", 3.0, 1.0, "jpeg", 640, 75, 90, 70},
      {R"({"width": 800})", 3.0, 1.0, "webp", 640, 75, 90, 70},
      {R"({"width": 1100})", 3.0, 1.0, "webp", 960, 75, 90, 70},
      {R"({"width": 1200})", 3.0, 1.0, "webp", 1280, 75, 90, 70},
      {R"({"width": 480})", 3.0, 1.0, "webp", 320, 75, 90, 70},
      {R"({"width": 5000})", 3.0, 1.0, "webp", 1920, 75, 90, 70},
      {R"({"width": 0})", 3.0, 1.0, "webp", 320, 75, 90, 70},
      {R"({"width": -99999999999999999999999})", 3.0, 1.0, "webp", 320, 75, 90, 70},
      {R"({"width": 1e300})", 3.0, 1.0, "webp", 1920, 75, 90, 70},
      {R"({"width": 1919.99})", 3.0, 1.0, "webp", 1920, 75, 90, 70},
      {R"({"quality": 0})", 3.0, 1.0, "webp", 640, 1, 90, 70},
      {R"({"quality": 250})", 3.0, 1.0, "webp", 640, 100, 90, 70},
      {R"({"quality": 75.9})", 3.0, 1.0, "webp", 640, 75, 90, 70},
      {R"({"quality": -0.5})", 3.0, 1.0, "webp", 640, 1, 90, 70},
      {R"({"quality": 18446744073709551616})", 3.0, 1.0, "webp", 640, 100, 90, 70},
      {R"({"hfov_deg": 5})", 3.0, 1.0, "webp", 640, 75, 90, 10},
      {R"({"hfov_deg": 500})", 3.0, 1.0, "webp", 640, 75, 90, 170},
      {R"({"hfov_deg": NaN, "angle_deg": NaN})", 3.0, 1.0, "webp", 640, 75, 90, 170},
      {R"({"angle_deg": -20})", 3.0, 1.0, "webp", 640, 75, 0, 70},
      {R"({"angle_deg": 120})", 3.0, 1.0, "webp", 640, 75, 90, 70},
      {R"({"every_s": "2.5", "quality": " 50 "})", 2.5, 1.0, "webp", 640, 50, 90, 70},
      {R"({"every_s": true})", 1.0, 1.0, "webp", 640, 75, 90, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const CameraSettings s = CameraSettings::from_dict(parse(c.json));
    EXPECT_EQ(s.every_s, c.every_s);
    EXPECT_EQ(s.min_s, c.min_s);
    EXPECT_EQ(s.format, c.format);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.quality, c.quality);
    EXPECT_EQ(s.angle_deg, c.angle_deg);
    EXPECT_EQ(s.hfov_deg, c.hfov_deg);
  }
  // clamped() works on a copy.
  CameraSettings raw;
  raw.every_s = nan;
  raw.width = 7;
  const CameraSettings c = raw.clamped();
  EXPECT_TRUE(std::isnan(raw.every_s));
  EXPECT_EQ(raw.width, 7);
  // NaN every_s clamps to 60 and width 7 snaps to the smallest width, 320.
  EXPECT_EQ(c.every_s, 60.0);
  EXPECT_EQ(c.width, 320);
}

TEST(CameraSettings, BooleansTakeTheTruthOfTheValueAndTextIsKept) {
  // Text members are kept as given, and boolean members take the JSON truth of whatever value
  // arrives, so 1 and "yes" are true.
  const CameraSettings s = CameraSettings::from_dict(
      parse(R"({"source": "rtsp://cam/1", "skip_same": 1, "ground": "yes", "active": 0})"));
  EXPECT_EQ(s.source, "rtsp://cam/1");
  EXPECT_TRUE(s.skip_same);
  EXPECT_TRUE(s.ground);
  EXPECT_FALSE(s.active);
  // Zero in either number form, the empty string, the empty list and object, and null all count as
  // false.
  for (const char* falsy : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) {
    SCOPED_TRACE(falsy);
    EXPECT_FALSE(
        CameraSettings::from_dict(parse(std::string(R"({"active": )") + falsy + "}")).active);
  }
}

TEST(CameraSettings, ANumericFieldThatIsNoNumberIsAnError) {
  // A wrong type in a numeric member throws rather than falling back to a default. Null for min_s,
  // hexadecimal text, empty text, and NaN or Infinity in the integer members width and quality all
  // fail, although NaN in every_s is clamped.
  for (const char* text :
       {R"({"every_s": [1]})", R"({"width": {"a": 1}})", R"({"quality": "high"})",
        R"({"min_s": null})", R"({"hfov_deg": "0x10"})", R"({"every_s": ""})", R"({"width": NaN})",
        R"({"quality": Infinity})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(CameraSettings::from_dict(parse(text)), std::invalid_argument);
  }
}

// Default-constructed settings are equal; changing a single bool or a single double makes them
// unequal.
TEST(CameraSettings, EqualityCoversEveryField) {
  const CameraSettings a;
  CameraSettings b;
  EXPECT_EQ(a, b);
  b.ground = true;
  EXPECT_NE(a, b);
  b = a;
  b.hfov_deg = 71;
  EXPECT_NE(a, b);
}

TEST(FfmpegArgs, InputBySourcePrefix) {
  const Args rtsp = {"-rtsp_transport",
                     "tcp",
                     "-fflags",
                     "nobuffer",
                     "-flags",
                     "low_delay",
                     "-max_delay",
                     "500000",
                     "-reorder_queue_size",
                     "0",
                     "-i"};
  struct Case {
    std::string source;
    Args expected;
  } cases[] = {
      {"rtsp://10.0.0.2/live",
       [&] {
         Args a = rtsp;
         a.push_back("rtsp://10.0.0.2/live");
         return a;
       }()},
      {"rtsps://cam/x",
       [&] {
         Args a = rtsp;
         a.push_back("rtsps://cam/x");
         return a;
       }()},
      {"RTSP://cam/x", {"-re", "-stream_loop", "-1", "-i", "RTSP://cam/x"}},
      {"/dev/video2", {"-f", "v4l2", "-i", "/dev/video2"}},
      {"/tmp/clip.mp4", {"-re", "-stream_loop", "-1", "-i", "/tmp/clip.mp4"}},
      {"http://x/y.mjpg", {"-re", "-stream_loop", "-1", "-i", "http://x/y.mjpg"}},
      {"", {"-re", "-stream_loop", "-1", "-i", ""}},
  };
  // Upper-case RTSP, files, HTTP and an empty source all take the looping input read at native
  // rate with -re; a /dev/video path is read through v4l2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(input_args(c.source), c.expected);
  }
}

TEST(FfmpegArgs, OutputFiltersEncodersAndFrameCounts) {
  CameraSettings s;
  s.skip_same = true;
  // The fields feed output_args(s, period, frames). The last case shows that asking for one frame
  // adds -frames:v 1 and drops mpdecimate although skip_same is on.
  struct Case {
    double period;
    int frames;
    const char* format;
    int quality;
    Args expected;
  } cases[] = {
      {3.0,
       0,
       "webp",
       75,
       {"-an", "-vf", "fps=1/3,scale=640:-2,mpdecimate=max=9", "-fps_mode", "vfr", "-c:v",
        "libwebp", "-quality", "75", "-f", "image2pipe", "-"}},
      {1.0,
       0,
       "jpeg",
       100,
       {"-an", "-vf", "fps=1/1,scale=640:-2,mpdecimate=max=29", "-fps_mode", "vfr", "-c:v", "mjpeg",
        "-q:v", "2", "-f", "image2pipe", "-"}},
      {2.5,
       0,
       "jpeg",
       50,
       {"-an", "-vf", "fps=1/2.5,scale=640:-2,mpdecimate=max=11", "-fps_mode", "vfr", "-c:v",
        "mjpeg", "-q:v", "17", "-f", "image2pipe", "-"}},
      {1.0,
       1,
       "jpeg",
       1,
       {"-an", "-vf", "fps=1/1,scale=640:-2", "-fps_mode", "vfr", "-frames:v", "1", "-c:v", "mjpeg",
        "-q:v", "31", "-f", "image2pipe", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    s.format = c.format;
    s.quality = c.quality;
    // Format and quality change per case while width stays at the default 640, hence scale=640:-2.
    // The period is printed in its shortest form, as in fps=1/2.5.
    EXPECT_EQ(output_args(s, c.period, c.frames), c.expected);
  }
  // The decimation: 30 / period, minus one, at least one.
  const std::pair<double, const char*> decimation[] = {{1, "29"}, {3, "9"},  {5, "5"}, {10, "2"},
                                                       {15, "1"}, {60, "1"}, {7, "3"}};
  // Period 7 gives 3 and period 2.5, in the table above, gives 11; from period 15 on, the result
  // stays at one.
  for (const auto& [period, n] : decimation) {
    SCOPED_TRACE(period);
    EXPECT_THAT(output_args(s, period)[2], ::testing::EndsWith(std::string("mpdecimate=max=") + n));
  }
  // JPEG quality to ffmpeg's q scale.
  const std::pair<int, const char*> q[] = {{100, "2"}, {75, "9"}, {50, "17"},
                                           {1, "31"},  {99, "2"}, {2, "31"}};
  s.format = "jpeg";
  for (const auto& [quality, expected] : q) {
    s.quality = quality;
    // Index 8 is the value after -q:v when no frame count is given. Quality 1 and 2 both give 31
    // and 99 and 100 both give 2, so higher quality means a lower q.
    EXPECT_EQ(output_args(s)[8], expected) << quality;
  }
  // The period of the settings unless one is given; skip_same off means no decimation.
  s.skip_same = false;
  s.every_s = 4.5;
  EXPECT_EQ(output_args(s)[2], "fps=1/4.5,scale=640:-2");
}

TEST(FfmpegArgs, WholeCommands) {
  CameraSettings s;
  s.source = "/dev/video0";
  s.format = "jpeg";
  s.skip_same = true;
  s.every_s = 10;
  // Asking for one frame sets the rate to fps=1/1 whatever every_s says (10 here) and drops
  // decimation; JPEG quality 75 becomes -q:v 9.
  EXPECT_EQ(ffmpeg_command(s, 1),
            (Args{"ffmpeg",      "-hide_banner", "-loglevel", "error",
                  "-nostdin",    "-f",           "v4l2",      "-i",
                  "/dev/video0", "-an",          "-vf",       "fps=1/1,scale=640:-2",
                  "-fps_mode",   "vfr",          "-frames:v", "1",
                  "-c:v",        "mjpeg",        "-q:v",      "9",
                  "-f",          "image2pipe",   "-"}));
  s.format = "webp";
  s.every_s = 3;
  s.source = "rtsp://cam";
  // The third argument becomes the program at the front of the command.
  const Args capture = ffmpeg_command(s, 0, "/opt/ff/bin/ffmpeg");
  EXPECT_EQ(capture.front(), "/opt/ff/bin/ffmpeg");
  EXPECT_THAT(capture, ::testing::Not(::testing::Contains("-frames:v")));
  // The last 14 elements are -i, the source and the 12 output arguments; the RTSP input options
  // come before them.
  EXPECT_EQ(
      Args(capture.end() - 14, capture.end()),
      (Args{"-i", "rtsp://cam", "-an", "-vf", "fps=1/3,scale=640:-2,mpdecimate=max=9", "-fps_mode",
            "vfr", "-c:v", "libwebp", "-quality", "75", "-f", "image2pipe", "-"}));
}

// ---- splitting

std::string jpeg(std::size_t body, char fill = 'j') {
  // Builds a JPEG-shaped image: start marker, then body bytes of fill, then end marker, body plus
  // 4 bytes in all. The fill must not form an end marker.
  return std::string("\xFF\xD8", 2) + std::string(body, fill) + std::string("\xFF\xD9", 2);
}

std::string webp(std::size_t payload, char fill = 'w') {
  // The RIFF size counts "WEBP" and the payload but not the 8-byte header and is written
  // little-endian, so webp(16) has size 20 and is 28 bytes long.
  const std::uint32_t chunk = static_cast<std::uint32_t>(4 + payload);
  std::string out = "RIFF";
  for (int i = 0; i < 4; ++i) out += static_cast<char>((chunk >> (8 * i)) & 0xFF);
  out += "WEBP" + std::string(payload, fill);
  return out;
}

using Images = std::vector<std::string>;

// Each case gives split_frames a buffer and checks the images it returns and what it leaves
// behind. A RIFF image is complete when 8 plus its size bytes are present, and a JPEG at the first
// end marker after its start. Junk before a marker is dropped, and a tail that could begin a
// marker is kept.
TEST(SplitFrames, TableOfBuffers) {
  const std::string j1 = jpeg(10, 'a'), j2 = jpeg(20, 'b'), j3 = jpeg(30, 'c');
  const std::string w1 = webp(16);
  std::string riff100 = "RIFF";
  riff100 += std::string("\x5C\x00\x00\x00", 4);  // 8 + 92 = 100 bytes
  riff100 += std::string(42, 'x');                // 50 present
  // "IF" is dropped since it cannot begin either marker, and a doubled FF keeps only the last. A
  // RIFF of size zero is an 8-byte image, after which "WEBP" is mere junk.
  struct Case {
    const char* name;
    std::string buffer;
    Images images;
    std::string rest;
  } cases[] = {
      {"empty", "", {}, ""},
      {"two and a half", j1 + j2 + j3.substr(0, 15), {j1, j2}, j3.substr(0, 15)},
      {"garbage then jpeg", "noise!" + j1, {j1}, ""},
      {"garbage alone", "just noise", {}, ""},
      {"short riff header kept", "RIFF" + std::string(6, '\0'), {}, "RIFF" + std::string(6, '\0')},
      {"riff announcing more", riff100, {}, riff100},
      {"jpeg ending at the end", j1, {j1}, ""},
      {"jpeg cut after FF of the end",
       j1.substr(0, j1.size() - 1),
       {},
       j1.substr(0, j1.size() - 1)},
      // The start of a marker at the end of a read is kept: the next read may complete it.
      {"only RI", "RI", {}, "RI"},
      {"only FF", "\xFF", {}, "\xFF"},
      {"garbage then RIF", "abcRIF", {}, "RIF"},
      {"garbage then FF", "abc\xFF", {}, "\xFF"},
      {"garbage ending in FF FF", "abc\xFF\xFF", {}, "\xFF"},
      {"garbage ending in IF", "abcIF", {}, ""},
      {"webp then jpeg", w1 + j1, {w1, j1}, ""},
      {"garbage before a riff", "xx" + w1, {w1}, ""},
      {"garbage then short riff", "xxRIFF", {}, "RIFF"},
      {"jpeg ends at the first end marker",
       std::string("\xFF\xD8\x01\xFF\xD9\x02\xFF\xD9", 8),
       {std::string("\xFF\xD8\x01\xFF\xD9", 5)},
       ""},
      {"FF D8 D9 is no end", std::string("\xFF\xD8\xD9", 3), {}, std::string("\xFF\xD8\xD9", 3)},
      {"soi then eoi at once",
       std::string("\xFF\xD8\xFF\xD9", 4),
       {std::string("\xFF\xD8\xFF\xD9", 4)},
       ""},
      {"riff of size zero",
       std::string("RIFF\0\0\0\0WEBP", 12),
       {std::string("RIFF\0\0\0\0", 8)},
       ""},
  };
  // split_frames takes the buffer by reference and leaves only the unconsumed rest in it, so each
  // case works on a copy.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.buffer;
    EXPECT_EQ(split_frames(buffer), c.images);
    EXPECT_EQ(buffer, c.rest);
  }
}

TEST(SplitFrames, ImagesCutAtEveryByteComeOutWholeAndInOrder) {
  // Junk comes first, then images of both kinds, including an empty WebP payload and a one-byte
  // JPEG body.
  const std::string stream = "junk" + jpeg(40, 'a') + webp(33) + jpeg(7, 'b') + webp(0) + jpeg(1);
  const Images expected = {jpeg(40, 'a'), webp(33), jpeg(7, 'b'), webp(0), jpeg(1)};
  // Every split of the stream into two reads, and reads of every fixed size.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string buffer = stream.substr(0, cut);
    Images got = split_frames(buffer);
    // Appending the rest plays the next read: whatever tail the first call kept must join it to
    // give the same images.
    buffer += stream.substr(cut);
    for (auto& image : split_frames(buffer)) got.push_back(image);
    ASSERT_EQ(got, expected) << "cut at " << cut;
    // After the whole stream nothing is left over, since it ends with a complete JPEG.
    EXPECT_EQ(buffer, "");
  }
  for (std::size_t piece = 1; piece <= 17; ++piece) {
    std::string buffer;
    Images got;
    // Every read size from 1 to 17 bytes is tried, the last read being shorter when the size does
    // not divide the stream.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      buffer += stream.substr(at, piece);
      for (auto& image : split_frames(buffer)) got.push_back(image);
    }
    ASSERT_EQ(got, expected) << "pieces of " << piece;
  }
}

TEST(SplitFrames, ARiffWithAHugeSizeWaits) {
  // The size field announces far more than the buffer holds, so split_frames waits rather than
  // skipping it, even though a whole JPEG follows, and leaves the buffer untouched.
  std::string buffer = std::string("RIFF\xFF\xFF\xFF\xFFWEBP", 12) + jpeg(5);
  const std::string before = buffer;
  EXPECT_TRUE(split_frames(buffer).empty());
  EXPECT_EQ(buffer, before);
}

}  // namespace
}  // namespace orvel::camera
