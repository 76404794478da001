// The one test double of IpcSink: takes the application's IPC messages in
// place of the extension's service. It records every message; a message
// type with a scripted reply is answered at once (on the main queue), any
// other waits until the test answers it with reply(), oldest first, or
// forever. refuse makes every send fail as with no extension. Header only.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "client/qz/osx/TessaruClient/ipc/ipc_forwarder.h"
#include "platform/dispatch/dispatch.h"

namespace krv::testing {

class FakeIpcSink final : public app::IpcSink {
 public:
  using Value = platform::xpc::Value;

  bool send(const Value& message, app::KRVError* error, app::IpcResponse response) override {
    std::optional<Value> scripted;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (refuse) {
        if (error) *error = app::KRVError{app::kKRVErrorDomain, 0, "The system extension is not connected."};
        return false;
      }
      messages_.push_back(message);
      const int type = typeOf(message);
      const auto it = scripted_.find(type);
      if (it != scripted_.end()) {
        scripted = it->second;
      } else if (response) {
        pending_[type].push_back(std::move(response));
        return true;
      }
    }
    if (scripted && response) post([response, reply = *scripted] { response(reply); });
    return true;
  }

  // Every later message of the type is answered at once with the reply.
  void script(int type, Value reply) {
    std::lock_guard<std::mutex> g(mu_);
    scripted_[type] = std::move(reply);
  }
  void unscript(int type) {
    std::lock_guard<std::mutex> g(mu_);
    scripted_.erase(type);
  }
  // Answers the oldest waiting message of the type (on the main queue);
  // false when none waits.
  bool reply(int type, Value reply) {
    app::IpcResponse response;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto& waiting = pending_[type];
      if (waiting.empty()) return false;
      response = std::move(waiting.front());
      waiting.pop_front();
    }
    post([response, reply = std::move(reply)] { response(reply); });
    return true;
  }
  size_t waiting(int type) {
    std::lock_guard<std::mutex> g(mu_);
    return pending_[type].size();
  }
  std::vector<Value> messages() {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  // The message types sent so far, in order.
  std::vector<int> types() {
    std::vector<int> out;
    for (const auto& m : messages()) out.push_back(typeOf(m));
    return out;
  }
  size_t count(int type) {
    size_t n = 0;
    for (int t : types()) n += t == type;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    messages_.clear();
  }

  bool refuse = false;

 private:
  static int typeOf(const Value& message) {
    if (!message.is_object() || !message.contains("MessageType") || !message["MessageType"].is_number_integer())
      return -1;
    return message["MessageType"].get<int>();
  }
  static void post(dispatch::Work work) {
    if (dispatch::Dispatcher* d = dispatch::processDispatcher()) (void)d->mainQueue()->async(std::move(work));
  }

  std::mutex mu_;
  std::vector<Value> messages_;
  std::map<int, Value> scripted_;
  std::map<int, std::deque<app::IpcResponse>> pending_;
};

// Installs a sink for the lifetime of the scope.
class ScopedIpcSink {
 public:
  explicit ScopedIpcSink(std::shared_ptr<app::IpcSink> sink) { app::setIpcSink(std::move(sink)); }
  ~ScopedIpcSink() { app::setIpcSink(nullptr); }
  ScopedIpcSink(const ScopedIpcSink&) = delete;
  ScopedIpcSink& operator=(const ScopedIpcSink&) = delete;
};

}  // namespace krv::testing
