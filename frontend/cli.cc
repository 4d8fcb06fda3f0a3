/*
 * Gathers the helpers the subcommands share: coloured text, option parsing, masking of secrets and
 * the step after settings change. parse_args turns raw arguments into an Args that each command
 * then queries through has and value. mask_url builds on mask_secret to hide a password in a URL.
 * after_change is the last call of commands that saved settings, and its result becomes their exit
 * status, based on the service's state.
 */
#include "frontend/cli.h"

#include "enroll/enroll.h"

namespace orvel::frontend {

std::string Context::good(std::string_view text) const {
  // These are ANSI escapes, bold green then a reset, so later output keeps its normal colour.
  return color ? "\033[1;32m" + std::string(text) + "\033[0m" : std::string(text);
}

std::string Context::bad(std::string_view text) const {
  return color ? "\033[1;31m" + std::string(text) + "\033[0m" : std::string(text);
}

std::optional<std::string> Args::value(const std::string& name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

Args parse_args(std::span<const std::string> args, const std::set<std::string>& flags,
                const std::set<std::string>& valued) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "--" ends option parsing, so every argument after it is positional, even one starting with
    // "--".
    if (a == "--") {
      out.positional.insert(out.positional.end(), args.begin() + static_cast<long>(i) + 1,
                            args.end());
      break;
    }
    // Arguments with one dash, such as "-v" or "-", are positional, not options.
    if (!a.starts_with("--") || a.size() == 2) {
      out.positional.push_back(a);
      continue;
    }
    const auto eq = a.find('=');
    // Without '=', eq is npos and the name is the whole argument.
    const std::string name = a.substr(0, eq);
    if (flags.count(name)) {
      if (eq != std::string::npos) throw UsageError("option " + name + " takes no value");
      out.flags.insert(name);
    } else if (valued.count(name)) {
      if (eq != std::string::npos) {
        // "--out=" stores an empty value; commands that need a non-empty one check it themselves.
        // A repeated option overwrites the earlier value.
        out.values[name] = a.substr(eq + 1);
      } else {
        if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
        // The next argument is taken as the value whatever it looks like: "--server --force" sets
        // the server to "--force".
        out.values[name] = args[++i];
      }
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  return out;
}

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return "";
  // Below this length the last four characters would be too much of the secret.
  constexpr std::size_t kShowTailFrom = 12;
  // For example, an 11-character secret gives "****", and "abcdefghijkl" (12) gives "****ijkl".
  if (secret.size() < kShowTailFrom) return "****";
  return "****" + std::string(secret.substr(secret.size() - 4));
}

std::string mask_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const auto start = sep + 3;
  // When there is no path, query or fragment, npos makes the substring run to the end of the URL.
  const auto netloc_end = url.find_first_of("/?#", start);
  const std::string_view netloc = url.substr(start, netloc_end - start);
  // The last '@' and the first ':' are used, so a password holding '@' stays wholly inside the
  // masked part; a ':' only after the '@' is a port, and the URL is left as it is.
  const auto at = netloc.rfind('@');
  const auto colon = netloc.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at)
    return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) +
         mask_secret(netloc.substr(colon + 1, at - colon - 1)) +
         std::string(url.substr(start + at));
}

int after_change(const Context& ctx) {
  // --no-restart returns success and prints nothing about the service.
  if (ctx.no_restart) return EXIT_OK;
  const bool systemd = ctx.service != nullptr && ctx.service->systemd();
  if (systemd) {
    const auto state = ctx.service->state();
    // An unknown state (nullopt) is treated like an inactive service, so the operator gets the
    // enable hint.
    if (state && state->active) {
      std::string error;
      if (!ctx.service->try_restart(&error)) {
        std::fprintf(ctx.err,
                     "orvel-edge: the settings are saved, but the service did not restart: %s\n"
                     "Restart it with: sudo systemctl restart %s\n",
                     error.c_str(), SERVICE_NAME);
        // The settings are already saved at this point; status 1 reports only the failed restart.
        return EXIT_FAILED;
      }
      std::fprintf(ctx.out, "Restarted the %s service with the new settings.\n", SERVICE_NAME);
      return EXIT_OK;
    }
    std::fprintf(ctx.out, "Start the agent with: sudo systemctl enable --now %s\n", SERVICE_NAME);
    return EXIT_OK;
  }
  // --settings appears in the hint only for a path other than the default. The temporary string
  // lives until the end of the full expression, so its c_str() stays valid during fprintf.
  std::fprintf(ctx.out, "Start the agent with: orvel-edge%s run\n",
               ctx.settings_path == "/etc/orvel-edge/orvel-edge.env"
                   ? ""
                   : (" --settings " + ctx.settings_path.string()).c_str());
  return EXIT_OK;
}

}  // namespace orvel::frontend
