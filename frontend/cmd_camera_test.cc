// orvel-edge camera test: one frame from the camera, saved to a file, so the operator can check
// the camera on the bench before a flight.
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "camera/ffmpeg.h"
#include "camera/settings.h"
#include "frontend/camera_config.h"
#include "frontend/commands.h"
#include "frontend/settings.h"

namespace orvel::frontend {

// Recognises the format by its bytes: a RIFF container with "WEBP" at offset 8, or a JPEG starting
// with the FF D8 start marker and ending with the FF D9 end marker. Anything else, such as a JPEG
// cut short before its end marker, gives "".
std::string image_format(std::string_view image) {
  if (image.size() >= 12 && image.substr(0, 4) == "RIFF" && image.substr(8, 4) == "WEBP")
    return "webp";
  if (image.size() >= 4 && image.substr(0, 2) == "\xFF\xD8" &&
      image.substr(image.size() - 2) == "\xFF\xD9")
    return "jpeg";
  return "";
}

std::string default_test_file(std::string_view format) {
  // An unrecognised image is saved as "orvel-edge-test.img".
  return "orvel-edge-test." + std::string(format.empty() ? "img" : format);
}

namespace {

int camera_test(Context& ctx, const Args& args) {
  // The command line is checked before the settings are read, so a bad invocation fails with
  // status 2 without touching any file.
  if (args.positional.size() > 1) throw UsageError("camera test takes at most one SOURCE");
  const auto out_option = args.value("--out");
  if (out_option && out_option->empty()) throw UsageError("--out needs a file");
  if (!args.positional.empty() && args.positional[0].empty())
    throw UsageError("camera test needs a SOURCE that is not empty");

  Settings settings;
  try {
    settings = Settings::load(ctx.settings_path);
  } catch (const SettingsError& e) {
    throw Failure(e.what());
  }
  // The same camera object `run` builds, with a source given here in place of the configured one.
  const bridge::BridgeConfig::Lookup lookup = [&](const char* name) -> std::optional<std::string> {
    if (!args.positional.empty() && std::string_view(name) == "EDGE_CAMERA_SOURCE")
      return args.positional[0];
    if (auto v = ctx.getenv(name)) return v;
    return settings.get(name);
  };
  camera::CameraSettings s;
  try {
    const Json object = camera_object(lookup);
    // An empty object means the source is unset or empty; a SOURCE argument is never empty here
    // because of the check above.
    if (object.as_object().empty())
      throw Failure(
          "no camera source: give one (orvel-edge camera test SOURCE) or set it with "
          "orvel-edge camera on SOURCE");
    s = camera::CameraSettings::from_dict(object);
  } catch (const bridge::FatalConfigError& e) {
    throw Failure(e.what());
  } catch (const std::invalid_argument& e) {
    throw Failure(std::string("camera settings: ") + e.what());
  }

  if (!camera::ffmpeg_path())
    throw Failure("ffmpeg is not installed (not found on PATH): sudo apt install ffmpeg");
  // The fallback changes only this test's settings and is announced on standard error.
  if (s.format == "webp" && !camera::has_webp()) {
    std::fprintf(ctx.err, "orvel-edge: this ffmpeg has no WebP encoder; taking a JPEG instead\n");
    s.format = "jpeg";
  }

  // The source is masked once and used in both the failure and the success message, so a password
  // in an RTSP URL is not printed.
  const std::string source = mask_url(s.source);
  std::string image;
  // steady_clock times only grab_one, and wall-clock changes cannot distort the figure.
  const auto start = std::chrono::steady_clock::now();
  try {
    image = camera::grab_one(s);
  } catch (const std::exception& e) {
    throw Failure("no frame from " + source + ": " + e.what());
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::string format = image_format(image);
  // --out wins whatever format the frame turns out to have.
  const std::string file = out_option.value_or(default_test_file(format));
  try {
    write_file_atomically(file, image, 0644);
  } catch (const SettingsError& e) {
    throw Failure(e.what());
  }
  // A frame of unrecognised format is reported as "unknown" but is still saved.
  std::fprintf(ctx.out, "Camera %s: one %s frame, %zu bytes, in %.2f s, saved to %s\n",
               source.c_str(), format.empty() ? "unknown" : format.c_str(), image.size(), took,
               file.c_str());
  return EXIT_OK;
}

}  // namespace

const Command CAMERA_TEST_COMMAND = {
    "camera test",
    "take one frame from the camera",
    "Usage: orvel-edge camera test [SOURCE] [--out FILE]\n"
    "\n"
    "Takes one frame from SOURCE (an RTSP URL, a V4L2 device such as /dev/video0, or a video\n"
    "file), or from the configured camera, with the camera settings, and saves it. Prints the\n"
    "image's format, its size in bytes and how long taking it took.\n"
    "\n"
    "  --out FILE   where to save the frame (default: orvel-edge-test.webp or\n"
    "               orvel-edge-test.jpeg in the current folder, by its format)\n",
    {},
    {"--out"},
    camera_test,
};

}  // namespace orvel::frontend
