/*
 * Turns the EDGE_CAMERA_* setting texts into the camera JSON object, along with the number and
 * truth readers that decide how each value reads. camera_object walks CAMERA_SETTINGS in table
 * order, asks the lookup for each variable and converts the text by the setting's kind. The
 * integer and real readers check the shape of the whole string before calling strtoll or strtod,
 * so forms those C parsers would otherwise take, such as a numeric prefix, hex, "inf" or "nan",
 * are refused.
 */
#include "frontend/camera_config.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace orvel::frontend {

namespace {

std::string_view trim(std::string_view s) {
  // Space and the characters \t through \r are white space, the same set isspace uses in the C
  // locale, without depending on the locale.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<int64_t> read_integer(std::string_view text) {
  const std::string_view s = trim(text);
  std::string_view digits = s;
  // The sign is stripped only for the digit check, and strtoll still reads it from `s`; a lone "+"
  // leaves no digits and is refused.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // errno is cleared first so that an ERANGE left over from an earlier call cannot reject a good
  // number.
  errno = 0;
  // strtoll needs a NUL-terminated string, hence the copy; "9223372036854775808" overflows, sets
  // ERANGE and gives nullopt.
  const long long v = std::strtoll(std::string(s).c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<double> read_real(std::string_view text) {
  const std::string_view s = trim(text);
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits are counted on both sides of the point, so ".5" and "5." are accepted but "." and "-"
  // are refused.
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  // An exponent needs at least one digit: "1e" and "1e+" are refused.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Anything left over, such as the "x" in "1.5x", makes the whole text unreadable.
  if (i != s.size()) return std::nullopt;
  const double v = std::strtod(std::string(s).c_str(), nullptr);
  // Text of a valid shape can still overflow: "1e400" gives HUGE_VAL from strtod and is refused
  // here.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The text is not trimmed, so " yes" is false; any other text, including typos, reads as false
// rather than as an error.
bool read_truth(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "1" || lower == "true" || lower == "on" || lower == "yes";
}

Json camera_object(const bridge::BridgeConfig::Lookup& lookup) {
  Json out = Json::object();
  const auto source = lookup("EDGE_CAMERA_SOURCE");
  // Without a source, the other camera variables are ignored even when set.
  if (!source || source->empty()) return out;
  for (const auto& setting : CAMERA_SETTINGS) {
    const auto value = lookup(setting.variable);
    // An empty value is skipped, so the agent's own default applies.
    if (!value || value->empty()) continue;
    switch (setting.kind) {
      case SettingKind::Text:
        out[setting.member] = *value;
        break;
      case SettingKind::Truth:
        out[setting.member] = read_truth(*value);
        break;
      case SettingKind::Integer: {
        const auto n = read_integer(*value);
        if (!n)
          throw bridge::FatalConfigError(std::string(setting.variable) +
                                         " is not a whole number: '" + *value + "'");
        out[setting.member] = *n;
        break;
      }
      case SettingKind::Real: {
        const auto x = read_real(*value);
        if (!x)
          throw bridge::FatalConfigError(std::string(setting.variable) + " is not a number: '" +
                                         *value + "'");
        out[setting.member] = *x;
        break;
      }
    }
  }
  return out;
}

}  // namespace orvel::frontend
