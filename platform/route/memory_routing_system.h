// A routing system played by a test: the route dump and the interface
// answers are what the test sets, and every message the test pushes reaches
// each routing socket that is open at that moment. Safe for concurrent use.
// Owned by the route platform layer.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/route/routing_system.h"

namespace krv::platform {

class MemoryRoutingSystem final : public RoutingSystem {
 public:
  ~MemoryRoutingSystem() override;

  Status dumpRouteTable(std::vector<uint8_t>& out) override;
  Status openRoutingSocket(std::unique_ptr<RoutingSocket>* out) override;
  Status outputInterface(uint16_t family, const uint8_t* address, uint32_t scopeId, uint32_t* ifIndex) override;

  // The bytes the next dumps append, or the failure they return.
  void setRouteTable(std::vector<uint8_t> messages);
  void setDumpFailure(Status failure);
  // Queues one read's worth of messages to every open socket.
  void push(const std::vector<uint8_t>& messages);
  // Makes openRoutingSocket fail.
  void setOpenFailure(Status failure);
  // The interface answered for an address of the family (first bytes
  // compared); kStatusNotFound for others.
  void setOutputInterface(uint16_t family, const std::vector<uint8_t>& address, uint32_t ifIndex);

  size_t openSockets();
  uint32_t dumps();

  class Socket;

 private:
  friend class Socket;
  void detach(Socket* socket);

  std::mutex mu_;
  std::vector<uint8_t> table_;
  Status dumpFailure_ = kStatusSuccess;
  Status openFailure_ = kStatusSuccess;
  uint32_t dumps_ = 0;
  std::vector<Socket*> sockets_;
  std::map<std::pair<uint16_t, std::vector<uint8_t>>, uint32_t> interfaces_;
};

}  // namespace krv::platform
