/*
 * Turns the Paho asynchronous C client into a blocking test client. Each broker operation adds a
 * Request and hands its address to Paho as callback context. The test thread then waits on the
 * shared condition variable until the success or failure callback marks that Request done. The
 * message callback appends incoming messages to received_ under the same mutex that every reader
 * takes, so Paho's thread and the test thread share one ordered list. The handle must be destroyed
 * before the members that the callbacks write to.
 */
#include "testpeers/mqtt_peer.h"

#include <MQTTAsync.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace orvel::testkit {

namespace {

// Bounds each await of connect, subscribe and publish; the destructor's disconnect waits a shorter
// 2 s of its own.
constexpr auto ANSWER_TIMEOUT = std::chrono::seconds(10);

}  // namespace

// Static functions Paho calls through plain function pointers; `message` gets the client as
// context, `success` and `failure` get the Request.
struct TestMqttClient::Callbacks {
  static int message(void* context, char* topic, int topic_len, MQTTAsync_message* msg) {
    auto& self = *static_cast<TestMqttClient*>(context);
    {
      std::lock_guard lock(self.mutex_);
      ReceivedMessage m;
      // A topic_len of 0 means Paho passed a NUL-terminated topic, so it is read as a C string.
      m.topic = topic_len > 0 ? std::string(topic, static_cast<size_t>(topic_len)) : topic;
      // A null or empty payload leaves `payload` as an empty string.
      if (msg->payload != nullptr && msg->payloadlen > 0)
        m.payload.assign(static_cast<const char*>(msg->payload),
                         static_cast<size_t>(msg->payloadlen));
      m.qos = msg->qos;
      m.retained = msg->retained != 0;
      self.received_.push_back(std::move(m));
      // Wakes every waiter on changed_: wait_for, next and any await, which each recheck their own
      // predicate.
      self.changed_.notify_all();
    }
    // The message and topic are freed after the lock is released; returning 1 tells Paho the
    // message was taken and these frees are ours.
    MQTTAsync_freeMessage(&msg);
    MQTTAsync_free(topic);
    return 1;
  }
  // Writes the answer under the mutex so that await's predicate cannot miss the change between its
  // check and its sleep.
  static void finish(void* context, bool ok, int code) {
    auto& request = *static_cast<Request*>(context);
    std::lock_guard lock(request.client->mutex_);
    request.done = true;
    request.ok = ok;
    request.code = code;
    request.client->changed_.notify_all();
  }
  static void success(void* context, MQTTAsync_successData*) { finish(context, true, 0); }
  static void failure(void* context, MQTTAsync_failureData* data) {
    // A failure without data is reported with the generic MQTTASYNC_FAILURE code.
    finish(context, false, data ? data->code : MQTTASYNC_FAILURE);
  }
};

TestMqttClient::TestMqttClient(int port, std::string client_id) {
  // Pid plus object address keeps default ids distinct across test processes and across clients in
  // one process.
  if (client_id.empty())
    client_id = "test-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this));
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  create.MQTTVersion = MQTTVERSION_3_1_1;
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  MQTTAsync handle = nullptr;
  if (MQTTAsync_createWithOptions(&handle, uri.c_str(), client_id.c_str(),
                                  MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                  &create) != MQTTASYNC_SUCCESS)
    throw std::runtime_error("test client cannot be made for " + uri);
  handle_ = handle;
  try {
    if (MQTTAsync_setCallbacks(handle_, this, nullptr, &Callbacks::message, nullptr) !=
        MQTTASYNC_SUCCESS)
      throw std::runtime_error("test client refused its callbacks");
    // requests_ is a std::list, so this reference stays valid while later requests are added.
    Request& request = new_request();
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.cleansession = 1;
    opts.context = &request;
    opts.onSuccess = &Callbacks::success;
    opts.onFailure = &Callbacks::failure;
    // If Paho refuses the call itself, no callback will come: marking done with ok false makes
    // await throw "failed with code 0" at once instead of waiting 10 s.
    if (MQTTAsync_connect(handle_, &opts) != MQTTASYNC_SUCCESS) request.done = true;
    await(request, "test client connection to " + uri);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the handle is released here.
    MQTTAsync_destroy(&handle);
    throw;
  }
}

TestMqttClient::~TestMqttClient() {
  // The disconnect answer is awaited for at most 2 s and its result is ignored; destruction goes
  // on either way.
  if (MQTTAsync_isConnected(handle_)) {
    Request& request = new_request();
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.context = &request;
    opts.onSuccess = &Callbacks::success;
    opts.onFailure = &Callbacks::failure;
    if (MQTTAsync_disconnect(handle_, &opts) == MQTTASYNC_SUCCESS) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(2), [&] { return request.done; });
    }
  }
  MQTTAsync handle = handle_;
  MQTTAsync_destroy(&handle);  // before the state its callbacks write to
}

// Requests are never removed, so a callback that arrives after await gave up still writes to live
// memory.
TestMqttClient::Request& TestMqttClient::new_request() {
  std::lock_guard lock(mutex_);
  Request& request = requests_.emplace_back();
  request.client = this;
  return request;
}

void TestMqttClient::await(Request& request, const std::string& what) {
  std::unique_lock lock(mutex_);
  // On timeout the Request stays in requests_ with done still false.
  if (!changed_.wait_for(lock, ANSWER_TIMEOUT, [&] { return request.done; }))
    throw std::runtime_error(what + ": no answer");
  if (!request.ok)
    throw std::runtime_error(what + " failed with code " + std::to_string(request.code));
}

void TestMqttClient::subscribe(const std::string& filter, int qos) {
  Request& request = new_request();
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.context = &request;
  opts.onSuccess = &Callbacks::success;
  opts.onFailure = &Callbacks::failure;
  // A synchronous refusal throws at once; no callback will follow, so there is nothing to await.
  if (MQTTAsync_subscribe(handle_, filter.c_str(), qos, &opts) != MQTTASYNC_SUCCESS)
    throw std::runtime_error("subscription to " + filter + " refused");
  await(request, "subscription to " + filter);
}

void TestMqttClient::publish(const std::string& topic, std::string_view payload, int qos) {
  Request& request = new_request();
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.context = &request;
  opts.onSuccess = &Callbacks::success;
  opts.onFailure = &Callbacks::failure;
  // The retained flag is always 0; payload.size() is narrowed to Paho's int length.
  if (MQTTAsync_send(handle_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                     0, &opts) != MQTTASYNC_SUCCESS)
    throw std::runtime_error("publish to " + topic + " refused");
  await(request, "publish to " + topic);
}

// Returns a copy taken under the lock, so callers can read it while new messages arrive.
std::vector<ReceivedMessage> TestMqttClient::messages() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<ReceivedMessage> TestMqttClient::messages_on(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedMessage> out;
  for (const auto& m : received_)
    if (m.topic == topic) out.push_back(m);
  return out;
}

// `done` runs with mutex_ held, so it must not call messages() or messages_on(); the non-recursive
// mutex would deadlock.
bool TestMqttClient::wait_for(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(received_); });
}

std::optional<ReceivedMessage> TestMqttClient::next(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // taken_ is a cursor private to next(); messages() and messages_on() still return every message.
  if (!changed_.wait_until(lock, deadline, [&] { return taken_ < received_.size(); }))
    return std::nullopt;
  return received_[taken_++];
}

}  // namespace orvel::testkit
