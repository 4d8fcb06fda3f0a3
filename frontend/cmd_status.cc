// orvel-edge status: what the settings say, with every secret masked, and the service's state.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bridge/config.h"
#include "frontend/camera_config.h"
#include "frontend/commands.h"
#include "frontend/settings.h"
#include "support/json.h"

namespace orvel::frontend {

namespace {

// Unlike joined in the settings commands, an empty list gives "" here, because the caller prints
// its own text for none.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Builds one JSON document from the file alone; the environment is not consulted. The text output
// reads the same settings and the same document, so --json and the text report the same values.
int run(Context& ctx, const Args& args) {
  if (!args.positional.empty()) throw UsageError("status takes no arguments");
  Settings settings;
  try {
    settings = Settings::load(ctx.settings_path);
  } catch (const SettingsError& e) {
    throw Failure(e.what());
  }
  // An absent setting becomes "", so absent and empty are treated alike from here on.
  auto get = [&](const char* name) { return settings.get(name).value_or(""); };
  const std::string device = get("EDGE_DEVICE_ID");
  // Enrolled needs both a device id and an upload token. Either one alone counts as not enrolled.
  const bool enrolled = !device.empty() && !get("EDGE_UPLOAD_TOKEN").empty();

  Json doc = Json::object();
  doc["settings"] = ctx.settings_path.string();
  doc["settings_exist"] = settings.existed();
  doc["enrolled"] = enrolled;
  doc["device_id"] = device.empty() ? Json() : Json(device);
  // Settings that are not in the file are shown with these fallback values rather than as empty.
  doc["autopilot"] = settings.get("EDGE_AUTOPILOT").value_or("udpin:0.0.0.0:14540");
  const std::string baud = settings.get("EDGE_BAUD").value_or("57600");
  // A numeric baud goes into JSON as a number, so "57600" becomes 57600. Anything else is kept as
  // text so it is still shown.
  if (const auto n = read_integer(baud))
    doc["baud"] = *n;
  else
    doc["baud"] = baud;
  doc["uplink"] = mask_url(settings.get("EDGE_UTM").value_or("udpout:telemetry.orvel.io:14550"));
  doc["mqtt_username"] = get("EDGE_MQTT_USERNAME");
  doc["mqtt_password"] = mask_secret(get("EDGE_MQTT_PASSWORD"));
  doc["mqtt_ca"] = get("EDGE_MQTT_CA");
  doc["server"] = mask_url(get("EDGE_SERVER"));
  doc["upload_token"] = mask_secret(get("EDGE_UPLOAD_TOKEN"));
  // A bad allow list does not stop status. Its error is kept for the text output, and
  // allow_commands becomes null in JSON.
  std::string allow_problem;
  Json allowed = Json::array();
  try {
    for (const auto& kind : bridge::parse_allow(get("EDGE_ALLOW_COMMANDS")))
      allowed.push_back(kind);
  } catch (const bridge::FatalConfigError& e) {
    allow_problem = e.what();
  }
  doc["allow_commands"] = allow_problem.empty() ? allowed : Json();
  doc["share_logs"] = read_truth(get("EDGE_SHARE_LOGS"));
  doc["logs_dir"] = get("EDGE_LOGS_DIR");
  std::string camera_problem;
  Json camera;
  try {
    // The camera settings are read through a lookup on the file only. The source may hold
    // credentials, so it is masked before it is shown.
    camera = camera_object([&](const char* name) { return settings.get(name); });
    if (const Json* source = camera.find("source"))
      camera["source"] = mask_url(source->as_string());
  } catch (const bridge::FatalConfigError& e) {
    camera_problem = e.what();
  }
  // A camera that is off (an empty object) and one whose settings failed to parse both become null
  // in JSON.
  doc["camera"] = camera.is_object() && !camera.empty() ? camera : Json();

  Json service = Json::object();
  bool changed = false;
  // With no service object, systemd counts as not running.
  const bool systemd = ctx.service != nullptr && ctx.service->systemd();
  service["systemd"] = systemd;
  if (systemd) {
    const auto state = ctx.service->state();
    service["active"] = state ? Json(state->active) : Json();
    // settings_changed is set only when the service is active and its start time is known;
    // otherwise it is left out of the JSON.
    if (state && state->active && state->active_since) {
      struct stat st {};
      if (::stat(ctx.settings_path.c_str(), &st) == 0) {
        // stat follows a link, so this is the target's modification time. For example, a file
        // modified at 1000.5 s with the service started at 1000.2 s counts as changed since the
        // start.
        const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
        changed = mtime > *state->active_since;
      }
      service["settings_changed"] = changed;
    }
  }
  doc["service"] = service;

  if (args.has("--json")) {
    std::fprintf(ctx.out, "%s\n", to_json(doc).c_str());
    return EXIT_OK;
  }
  // Labels are padded to 17 columns so the values line up.
  auto line = [&](const char* label, const std::string& value) {
    std::fprintf(ctx.out, "%-17s %s\n", label, value.c_str());
  };
  line("Settings:", ctx.settings_path.string() + (settings.existed() ? "" : " (not there yet)"));
  line("Enrolled:",
       enrolled ? ctx.good("yes") : ctx.bad("no") + " (orvel-edge enroll --server ADDRESS)");
  line("Device id:", device.empty() ? "-" : device);
  const std::string autopilot = doc["autopilot"].as_string();
  // The baud is appended only when the autopilot address does not begin with udp or tcp.
  line("Autopilot:",
       autopilot +
           (autopilot.starts_with("udp") || autopilot.starts_with("tcp") ? "" : " @ " + baud));
  line("Uplink:", doc["uplink"].as_string());
  // The MQTT line appears only if a username or a password is set, and the password is always
  // masked.
  if (!get("EDGE_MQTT_USERNAME").empty() || !get("EDGE_MQTT_PASSWORD").empty())
    line("MQTT login:",
         (get("EDGE_MQTT_USERNAME").empty() ? "-" : get("EDGE_MQTT_USERNAME")) + " / " +
             (get("EDGE_MQTT_PASSWORD").empty() ? "-" : mask_secret(get("EDGE_MQTT_PASSWORD"))));
  if (!get("EDGE_MQTT_CA").empty()) line("MQTT CA:", get("EDGE_MQTT_CA"));
  line("Server:", get("EDGE_SERVER").empty() ? "-" : doc["server"].as_string());
  line("Upload token:",
       get("EDGE_UPLOAD_TOKEN").empty() ? "-" : mask_secret(get("EDGE_UPLOAD_TOKEN")));
  if (allow_problem.empty()) {
    std::vector<std::string> kinds;
    for (const auto& k : allowed.as_array()) kinds.push_back(k.as_string());
    line("Commands:", kinds.empty() ? "none (orvel-edge allow-commands LIST)" : joined(kinds));
  } else {
    line("Commands:", ctx.bad(allow_problem));
  }
  const std::string logs_dir = get("EDGE_LOGS_DIR");
  line("Log sharing:", std::string(doc["share_logs"].as_bool() ? "on" : "off") +
                           (logs_dir.empty() ? "" : " (folder " + logs_dir + ")"));
  if (!camera_problem.empty()) {
    line("Camera:", ctx.bad(camera_problem));
  } else if (doc["camera"].is_null()) {
    line("Camera:", "off (orvel-edge camera on SOURCE)");
  } else {
    std::string text = camera["source"].as_string();
    // Every camera member other than source is appended as "member value", in the object's order.
    for (const auto& [member, value] : camera.as_object())
      if (member != "source") text += ", " + member + " " + text_form(value);
    line("Camera:", text);
  }
  if (!systemd) {
    line("Service:", "systemd is not running here (start the agent with: orvel-edge run)");
  } else if (service["active"].is_null()) {
    line("Service:", "state unknown");
  } else if (!service["active"].as_bool()) {
    line("Service:", "not active (sudo systemctl enable --now orvel-edge)");
  } else {
    line("Service:", ctx.good("active") + (changed ? "; settings changed since it started "
                                                     "(sudo systemctl restart orvel-edge)"
                                                   : ""));
  }
  return EXIT_OK;
}

}  // namespace

const Command STATUS_COMMAND = {
    "status",
    "show the settings and the service's state",
    "Usage: orvel-edge status [--json]\n"
    "\n"
    "Shows where the settings are, whether this drone is enrolled, its autopilot, uplink,\n"
    "allowed commands, log sharing, camera and, where systemd runs, the orvel-edge service.\n"
    "Passwords and tokens are shown only as **** and their last four characters.\n"
    "\n"
    "  --json  the same as one JSON object\n",
    {"--json"},
    {},
    run,
};

}  // namespace orvel::frontend
