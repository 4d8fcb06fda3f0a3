/*
 * Fetches the command-verification public key and its id from the platform's edge command-key
 * endpoint, either inline through fetch_command_key or on a background thread through
 * KeyFetchWorker. Every failure is logged and yields a CommandKey with empty fields rather than an
 * exception. start, run and poll share running_ and result_ under mutex_: start refuses while a
 * fetch runs, run stores the key and then calls on_done_, and poll hands over each result once.
 */
#include "bridge/command_key.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "support/address.h"
#include "support/json.h"

namespace orvel::bridge {

namespace {

constexpr double KEY_TIMEOUT_S = 10.0;

// The text of a member, or "" when it is missing, null or not text.
std::string text_member(const Json& obj, const char* key) {
  const Json* v = obj.find(key);
  if (v == nullptr || !v->is_string()) return "";
  return v->as_string();
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

CommandKey fetch_command_key(const std::string& server, HttpClient& http, const Logger& log) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/api/v1/edge/command-key/";

  auto fail = [&](const std::string& why) {
    log.warning("Could not fetch the command key from %s: %s", redact_address(server).c_str(),
                why.c_str());
    return CommandKey{};
  };
  // The scheme is the text before the first colon, lowercased so "HTTP" is caught too; plain http
  // is allowed only to a local host.
  if (lower(url.substr(0, url.find(':'))) == "http" && !is_local(url_host(url)))
    return fail(
        "refusing plain http to a host that is not on the local network, as anyone on the "
        "way could hand the drone a key of their own; use https://");
  try {
    HttpOptions options;
    options.connect_timeout_s = KEY_TIMEOUT_S;
    options.wait_timeout_s = KEY_TIMEOUT_S;
    const HttpResponse r = http.get(url, {}, options);
    // Statuses below 400, redirects included, go on to the JSON parse.
    if (r.status >= 400) return fail("HTTP status " + std::to_string(r.status));
    const std::optional<Json> doc = parse_json(r.body);
    if (!doc) return fail("the answer is not valid JSON");
    // Anything but an object carries no key; say so rather than guessing.
    if (!doc->is_object()) return fail("the answer is not a JSON object");
    // Missing or non-text members give empty strings rather than a failure.
    return CommandKey{text_member(*doc, "public_key"), text_member(*doc, "key_id")};
  } catch (const std::exception& e) {
    return fail(redact_address(e.what()));
  }
}

KeyFetchWorker::KeyFetchWorker(std::string server, HttpClient& http, Logger log,
                               std::function<void()> on_done)
    : server_(std::move(server)), http_(http), log_(std::move(log)), on_done_(std::move(on_done)) {}

KeyFetchWorker::~KeyFetchWorker() {
  if (thread_.joinable()) thread_.join();
}

bool KeyFetchWorker::start() {
  {
    std::lock_guard lock(mutex_);
    // A start while a fetch runs returns false and leaves the pending result alone.
    if (running_) return false;
    running_ = true;
    result_.reset();
  }
  // The previous worker has finished (running_ was false); collect it before the next.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    log_.warning("Could not fetch the command key from %s: %s", redact_address(server_).c_str(),
                 e.what());
    std::lock_guard lock(mutex_);
    // Clearing running_ after a failed thread launch lets a later start() try again.
    running_ = false;
    return false;
  }
  return true;
}

void KeyFetchWorker::run() {
  pthread_setname_np(pthread_self(), "orvel-edge-key");
  CommandKey key = fetch_command_key(server_, http_, log_);
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(key);
    running_ = false;
  }
  // on_done_ is called after the lock is released, so the callback may poll() at once.
  if (on_done_) on_done_();
}

std::optional<CommandKey> KeyFetchWorker::poll() {
  std::lock_guard lock(mutex_);
  // Taking the result empties it, so each fetched key is handed out only once.
  std::optional<CommandKey> out = std::move(result_);
  result_.reset();
  return out;
}

}  // namespace orvel::bridge
