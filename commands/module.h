#pragma once
// What the core asks of every module: the flight-log module, the readiness checks, the camera,
// the automatic log uploader and the command executor, which takes whatever envelope the others
// leave. The core keeps one ordered list of modules and walks it for every call below; a new
// module implements this interface and takes its place in that list, nothing else.
//
// Every operation is called by the core on the main thread, one at a time. None may block for
// long (network work, child processes and file uploads belong on a module's own worker thread)
// and none may let an exception escape: a module answers its own routine failures (unreadable
// or badly signed envelopes, refusals, network errors) through the `answer` callback it was
// given, because an exception that reaches the core ends the process. A module never holds a
// lock of its own while calling `answer`.

#include <functional>
#include <string_view>

#include "mavlink/message.h"
#include "support/json.h"

namespace orvel::commands {

// Sends a reply map to the platform ("cmdack" channel). Safe from any thread; it only hands the
// bytes to the MQTT client.
using Answer = std::function<void(const Json& message)>;

// What `handles` usually answers: whether the envelope is a JSON object whose "body" is an object
// whose "kind" is text beginning with `prefix`. False, never an exception, for anything else.
bool envelope_kind_starts_with(std::string_view envelope, std::string_view prefix);

class Module {
 public:
  virtual ~Module() = default;

  // Whether this module takes the envelope (the raw MQTT payload). Must answer false, without
  // throwing, for a payload it cannot read. The first module of the core's list (the command
  // executor) is never asked: it gets every envelope that no other module claimed.
  virtual bool handles(std::string_view envelope) = 0;
  // Handles a claimed envelope: verify it, act, answer.
  virtual void on_envelope(std::string_view envelope) = 0;
  // Every turn of the loop, about ten times a second or more; `now` is monotonic seconds. A
  // module that needs the side channels is ticked after the turn's envelopes, the others before.
  virtual void tick(double now) = 0;
  // Every MAVLink message from the autopilot link, whatever its sender.
  virtual void on_message(const mavlink::Message& msg) = 0;
  // This module's keys for the hello message; may be empty.
  virtual Json hello() = 0;

  // Whether the module works only with the MQTT uplink (envelopes and answers). Such a module
  // gets no tick and no message while the agent relays over UDP; the others get both always.
  virtual bool needs_side_channels() const { return true; }
  // Whether what this module puts in the hello changed since the last hello was published.
  virtual bool state_changed() { return false; }
  // A hello with this module's keys has just been published.
  virtual void hello_sent() {}
};

}  // namespace orvel::commands
