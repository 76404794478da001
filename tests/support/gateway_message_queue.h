// The messages a test gateway's server sends the client, collected from the
// thread the server answers on until the test's thread takes them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace krv::testing {

class GatewayMessageQueue {
 public:
  using Message = std::pair<uint16_t, std::vector<uint8_t>>;

  // The sink to give a gateway server.
  std::function<void(uint16_t, std::vector<uint8_t>)> sink() {
    return [this](uint16_t type, std::vector<uint8_t> payload) {
      std::lock_guard<std::mutex> g(mu_);
      messages_.emplace_back(type, std::move(payload));
    };
  }
  // Every message posted since the last call, oldest first.
  std::deque<Message> take() {
    std::deque<Message> out;
    std::lock_guard<std::mutex> g(mu_);
    out.swap(messages_);
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<Message> messages_;
};

}  // namespace krv::testing
