// orvel-edge-bridge: the agent's long-lived process. Configured by EDGE_* environment variables.

#include <cstdlib>
#include <optional>
#include <string>

#include "bridge/run_agent.h"

int main() {
  return orvel::bridge::run_agent([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}
