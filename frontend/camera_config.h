#pragma once
// The front end's camera settings (EDGE_CAMERA_*) and the JSON object the agent's `camera`
// configuration field takes from them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bridge/config.h"
#include "support/json.h"

namespace orvel::frontend {

enum class SettingKind { Text, Real, Integer, Truth };

struct CameraSetting {
  const char* variable;
  const char* member;
  SettingKind kind;
};

// In the order of the camera object's members.
inline constexpr std::array<CameraSetting, 11> CAMERA_SETTINGS = {{
    {"EDGE_CAMERA_SOURCE", "source", SettingKind::Text},
    {"EDGE_CAMERA_EVERY_S", "every_s", SettingKind::Real},
    {"EDGE_CAMERA_MIN_S", "min_s", SettingKind::Real},
    {"EDGE_CAMERA_FORMAT", "format", SettingKind::Text},
    {"EDGE_CAMERA_WIDTH", "width", SettingKind::Integer},
    {"EDGE_CAMERA_QUALITY", "quality", SettingKind::Integer},
    {"EDGE_CAMERA_ANGLE_DEG", "angle_deg", SettingKind::Real},
    {"EDGE_CAMERA_HFOV_DEG", "hfov_deg", SettingKind::Real},
    {"EDGE_CAMERA_SKIP_SAME", "skip_same", SettingKind::Truth},
    {"EDGE_CAMERA_GROUND", "ground", SettingKind::Truth},
    {"EDGE_CAMERA_ACTIVE", "active", SettingKind::Truth},
}};

// Numbers as the agent reads its settings: an optional sign and digits (integers), or a decimal
// number with optional fraction and exponent (reals), white space around allowed.
std::optional<int64_t> read_integer(std::string_view text);
std::optional<double> read_real(std::string_view text);
// The agent's truth values: "1", "true", "on", "yes" in any case.
bool read_truth(std::string_view text);

// The camera object from the EDGE_CAMERA_* settings: the members of the settings that are set
// (an empty value counts as not set), or an empty object when there is no source. Throws
// bridge::FatalConfigError naming the variable whose number does not read as one.
Json camera_object(const bridge::BridgeConfig::Lookup& lookup);

}  // namespace orvel::frontend
