#include "commands/module.h"

#include <exception>
#include <optional>

namespace orvel::commands {

bool envelope_kind_starts_with(std::string_view envelope, std::string_view prefix) {
  try {
    const std::optional<Json> parsed = parse_json(envelope);
    if (!parsed) return false;
    const Json* body = parsed->find("body");
    if (body == nullptr || !body->is_object()) return false;
    const Json* kind = body->find("kind");
    return kind != nullptr && kind->is_string() && kind->as_string().starts_with(prefix);
  } catch (const std::exception&) {
    return false;  // out of memory on a huge payload: not ours to take
  }
}

}  // namespace orvel::commands
