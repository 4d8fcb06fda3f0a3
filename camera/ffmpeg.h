#pragma once
// One frame on its own, and what the installed ffmpeg can do.

#include <optional>
#include <string>

#include "camera/process.h"
#include "camera/settings.h"

namespace orvel::camera {

// Runs ffmpeg for one frame of s.source and returns the image. Throws std::runtime_error with
// the whole message when the time runs out ("no frame from <source> in <timeout> s"), when no
// image came out (the last line of ffmpeg's standard error, or "ffmpeg gave no image"), and
// std::system_error when the program cannot be started. The child is stopped as soon as one
// whole image has arrived, and killed at the time limit; its output is bounded in memory.
std::string grab_one(const CameraSettings& s, double timeout = 20.0,
                     const std::string& ffmpeg = "ffmpeg",
                     ProcessStarter& starter = PosixProcessStarter::instance());

// Whether that ffmpeg has a WebP encoder ("-encoders" lists " libwebp "). Never throws: a
// program that does not start or answer within 10 s has none. Answers are remembered for the
// life of the process, for the 4 program names asked most recently; safe from any thread.
bool has_webp(const std::string& ffmpeg = "ffmpeg",
              ProcessStarter& starter = PosixProcessStarter::instance());

// The full path of "ffmpeg" on the search path (the first directory of PATH that holds an
// executable file of that name), or nullopt.
std::optional<std::string> ffmpeg_path();

}  // namespace orvel::camera
