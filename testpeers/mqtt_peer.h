#pragma once
// A plain MQTT 3.1.1 client on 127.0.0.1 for the platform's side of a conversation with the
// agent: the demo's stand-in platform, the tests and the benchmarks use it. Built on the Paho C
// client directly, independent of the agent's own MQTT code, so it can check that code.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::testkit {

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// A plain MQTT 3.1.1 client on 127.0.0.1 that records what it receives. Built on the Paho C
// client directly, independent of the agent's own MQTT code.
class TestMqttClient {
 public:
  // Connects, waiting up to 10 s; throws when it cannot.
  explicit TestMqttClient(int port, std::string client_id = "");
  ~TestMqttClient();
  TestMqttClient(const TestMqttClient&) = delete;
  TestMqttClient& operator=(const TestMqttClient&) = delete;

  // Both wait (at most 10 s) for the broker's answer and throw without one.
  void subscribe(const std::string& filter, int qos);
  void publish(const std::string& topic, std::string_view payload, int qos);

  std::vector<ReceivedMessage> messages() const;
  // The messages one at a time, in arrival order, each once: the next one not yet taken,
  // waiting for it until `deadline`.
  std::optional<ReceivedMessage> next(std::chrono::steady_clock::time_point deadline);
  std::vector<ReceivedMessage> messages_on(const std::string& topic) const;
  // Waits until `done` holds for the messages received so far; false when time runs out.
  bool wait_for(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                std::chrono::milliseconds timeout);

  // One request to the broker whose answer is awaited; kept until the client is gone, since the
  // answer may come after the wait gave up.
  struct Request {
    TestMqttClient* client = nullptr;
    bool done = false;
    bool ok = false;
    int code = 0;
  };

 private:
  struct Callbacks;
  Request& new_request();
  // Waits for the answer; throws with `what` when it fails or does not come.
  void await(Request& request, const std::string& what);

  void* handle_ = nullptr;  // MQTTAsync
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedMessage> received_;
  std::size_t taken_ = 0;  // by next()
  std::list<Request> requests_;
};

}  // namespace orvel::testkit
