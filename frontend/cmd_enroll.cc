// orvel-edge enroll: redeems an enrolment code and stores the drone's credentials.
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bridge/config.h"
#include "enroll/enroll.h"
#include "frontend/commands.h"
#include "frontend/settings.h"
#include "support/http.h"

namespace orvel::frontend {

namespace fs = std::filesystem;

namespace {

// The CA certificate is written under this name in the settings file's folder.
constexpr const char* CA_FILE_NAME = "mqtt-ca.crt";
// Longer input is not an enrolment code; reading stops there.
constexpr std::size_t MAX_CODE_BYTES = 4096;

// Trims both ends with the same white-space set as the camera readers.
std::string trim(std::string s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// One line of standard input; on a terminal the typed code is not echoed.
std::string read_code(const Context& ctx) {
  // When ctx.in is a pipe or a file, tty is false: the code is read without a prompt and echo is
  // left alone.
  const int fd = ::fileno(ctx.in);
  termios saved{};
  // The terminal mode is changed only when the current one could be saved, so it can always be
  // restored afterwards.
  const bool tty = fd >= 0 && ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
  if (tty) {
    // Echo goes off before the prompt shows, so nothing typed after the prompt is echoed or
    // discarded.
    termios quiet = saved;
    // Turning ECHO off hides the typed characters, while ECHONL still echoes Enter so the terminal
    // moves to a new line.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    // The prompt goes to standard error, keeping standard output for the result.
    std::fputs("Enrolment code: ", ctx.err);
    std::fflush(ctx.err);
  }
  std::string code;
  int c;
  // Reading stops at EOF, at a newline or at MAX_CODE_BYTES; the rest of an over-long line is left
  // unread.
  while ((c = std::fgetc(ctx.in)) != EOF && c != '\n' && code.size() < MAX_CODE_BYTES)
    code += static_cast<char>(c);
  // Echo is restored as soon as the line is read.
  if (tty) ::tcsetattr(fd, TCSANOW, &saved);
  // Trimming also drops the '\r' of a line ending in CRLF.
  return trim(std::move(code));
}

// The answer's text member `key`; nullopt when absent or null. Anything else is refused.
std::optional<std::string> text_member(const Json& answer, const char* key) {
  const Json* v = answer.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // A member of another type, such as a number, stops enrolment before anything is saved.
  if (!v->is_string())
    throw Failure(std::string("Enrollment failed: the platform's answer has a \"") + key +
                  "\" that is not a text; nothing was saved.");
  return v->as_string();
}

// Refuses before the code is spent when the answer could not be stored afterwards.
void check_writable(const fs::path& settings_path) {
  fs::path dir = settings_path.parent_path();
  // A bare file name such as "orvel-edge.env" has an empty parent, meaning the current folder.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // This succeeds when the folder already exists; ec is set only on a real failure.
  fs::create_directories(dir, ec);
  if (ec) throw Failure("Cannot make the folder " + dir.string() + ": " + ec.message());
  // Writing into a folder needs write and search permission on it; the check covers the folder,
  // not the settings file itself.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    throw Failure("Cannot write the settings in " + dir.string() + ": " + std::strerror(errno) +
                  " (run as root, or choose another file with --settings)");
}

int run(Context& ctx, const Args& args) {
  if (args.positional.size() > 1) throw UsageError("enroll takes at most one code");
  const auto server_arg = args.value("--server");
  if (!server_arg) throw UsageError("enroll needs --server ADDRESS");

  Settings settings;
  std::string server;
  try {
    settings = Settings::load(ctx.settings_path);
    // The settings are loaded and the address is checked before any network use, and each error
    // becomes a status-1 failure.
    server = enroll::check_server(*server_arg, args.has("--allow-http"));
  } catch (const SettingsError& e) {
    throw Failure(e.what());
  } catch (const enroll::EnrollmentError& e) {
    throw Failure(e.what());
  }
  const auto device = settings.get("EDGE_DEVICE_ID").value_or("");
  const auto token = settings.get("EDGE_UPLOAD_TOKEN").value_or("");
  // A drone counts as enrolled only when both its device id and its upload token are non-empty;
  // one of them alone does not block.
  if (!device.empty() && !token.empty() && !args.has("--force"))
    throw Failure("This drone is already enrolled as " + device +
                  ". Use --force to enroll it again (its credentials will be replaced).");
  // This check comes before the code is read, so a one-time code is not spent when its result
  // could not be stored.
  check_writable(ctx.settings_path);

  // A code given on the command line is used as typed; only one read from input is trimmed.
  const std::string code = args.positional.empty() ? read_code(ctx) : args.positional[0];
  if (code.empty()) throw Failure("No enrolment code given.");

  Json answer;
  try {
    http_global_init();
    // Uses redeem's default timeout of 15 seconds and a real HTTP client with the system trust
    // store.
    answer = enroll::redeem(server, code);
  } catch (const enroll::EnrollmentError& e) {
    throw Failure(std::string("Enrollment failed: ") + e.what());
  } catch (const HttpError& e) {
    throw Failure(std::string("Enrollment failed: ") + e.what());
  }
  // Every refusal from here until set_all happens before anything is written.
  if (!answer.is_object())
    throw Failure(
        "Enrollment failed: the platform's answer is not a JSON object; nothing was "
        "saved.");
  const auto device_id = text_member(answer, "device_id");
  if (!device_id || !bridge::is_device_id(*device_id))
    throw Failure(
        "Enrollment failed: the platform's answer has no usable \"device_id\"; "
        "nothing was saved.");

  std::vector<std::pair<std::string, std::string>> values = {{"EDGE_DEVICE_ID", *device_id}};
  const std::pair<const char*, const char*> members[] = {
      {"mqtt_url", "EDGE_UTM"},
      {"mqtt_username", "EDGE_MQTT_USERNAME"},
      {"mqtt_password", "EDGE_MQTT_PASSWORD"},
      {"upload_token", "EDGE_UPLOAD_TOKEN"},
  };
  for (const auto& [member, variable] : members)
    if (auto v = text_member(answer, member)) values.emplace_back(variable, *v);
  // A "server" in the answer is saved in place of the address the operator typed.
  const std::string saved_server = text_member(answer, "server").value_or(server);
  values.emplace_back("EDGE_SERVER", saved_server);
  const auto ca = text_member(answer, "mqtt_ca");
  // The stored path is made absolute now, so the saved setting does not depend on a later working
  // directory.
  const fs::path ca_path = ctx.settings_path.parent_path() / CA_FILE_NAME;
  if (ca) {
    // Only the PEM header marker is looked for; the certificate itself is not parsed.
    if (ca->find("-----BEGIN ") == std::string::npos)
      throw Failure(
          "Enrollment failed: the platform's \"mqtt_ca\" is not a PEM certificate; "
          "nothing was saved.");
    values.emplace_back("EDGE_MQTT_CA", fs::absolute(ca_path).string());
  }
  try {
    settings.set_all(values);  // refuses values that cannot be stored before anything is written
    // The CA file is written before the settings are saved, so saved settings never name a missing
    // CA file; if this write fails, the settings file is left untouched.
    if (ca) write_file_atomically(ca_path, *ca, 0644);
    settings.save();
  } catch (const SettingsError& e) {
    // The code has already been redeemed at this point, which the message makes clear.
    throw Failure(std::string("Enrollment succeeded, but its answer could not be saved: ") +
                  e.what());
  }
  std::fprintf(
      ctx.out, "%s\n",
      ctx.good("Enrolled as " + *device_id + " with " + enroll::redact_url(saved_server)).c_str());
  return after_change(ctx);
}

}  // namespace

const Command ENROLL_COMMAND = {
    "enroll",
    "enroll this drone with the Orvel platform",
    "Usage: orvel-edge enroll [CODE] --server ADDRESS [--allow-http] [--force]\n"
    "\n"
    "Redeems a one-time enrolment code from the Orvel platform at ADDRESS and saves this\n"
    "drone's identity and credentials in the settings. Without CODE the code is read from\n"
    "standard input (not shown while typed); prefer that, since arguments are visible to other\n"
    "users of the computer.\n"
    "\n"
    "  --server ADDRESS  the platform, e.g. https://orvel.example (https:// is assumed)\n"
    "  --allow-http      allow plain http:// to a public host (test networks only)\n"
    "  --force           enroll again a drone that is already enrolled\n"
    "  --no-restart      do not restart the service afterwards\n",
    {"--allow-http", "--force", "--no-restart"},
    {"--server"},
    run,
};

}  // namespace orvel::frontend
