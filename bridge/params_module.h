#pragma once
// The parameter reader in the shape of every other module, so the core walks one list: it takes
// no envelopes and adds nothing to the hello; it hears the autopilot's HEARTBEAT (the reader
// itself decides which one is the autopilot's), PARAM_VALUE and AUTOPILOT_VERSION, and is
// ticked only while its period is positive.

#include <string_view>

#include "commands/module.h"
#include "mavlink/messages.h"
#include "params/param_reader.h"

namespace orvel::bridge {

class ParamsModule final : public commands::Module {
 public:
  // `periodic` false switches the reader's periodic work (full reads, change snapshots) off.
  ParamsModule(params::ParamReader& reader, bool periodic) : reader_(reader), periodic_(periodic) {}

  bool handles(std::string_view /*envelope*/) override { return false; }
  void on_envelope(std::string_view /*envelope*/) override {}
  void tick(double now) override {
    if (periodic_) reader_.tick(now);
  }
  void on_message(const mavlink::Message& msg) override {
    if (msg.id == mavlink::Heartbeat::ID)
      reader_.on_heartbeat(msg);
    else if (msg.id == mavlink::ParamValue::ID)
      reader_.on_param_value(msg);
    else if (msg.id == mavlink::AutopilotVersion::ID)
      reader_.on_autopilot_version(msg);
  }
  Json hello() override { return Json::object(); }

 private:
  params::ParamReader& reader_;
  const bool periodic_;
};

}  // namespace orvel::bridge
