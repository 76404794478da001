// The sockets of the NAT64 queries over the socket layer: one datagram
// socket per query, bound to the query's local address with address reuse
// and protected from the tunnel, so that the query leaves on the physical
// interface. Answers go to the delivery function with the query's key.
//
// The socket's context is the key, not a pointer, so an answer that races a
// close finds no query and is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "session/nat64/nat64_discovery.h"

namespace SILSock {
class CDatagramSocket;
class CSGBuffer;
}  // namespace SILSock

class Nat64SilTransport final : public Nat64Transport {
 public:
  using Delivery = std::function<void(uint64_t key, const SilSockAddress& source, const uint8_t* bytes, size_t length)>;
  // Delivery defaults to nat64Received.
  explicit Nat64SilTransport(Delivery delivery = nullptr);
  ~Nat64SilTransport() override;
  Nat64SilTransport(const Nat64SilTransport&) = delete;
  Nat64SilTransport& operator=(const Nat64SilTransport&) = delete;

  Status open(const SilSockAddress& local, uint64_t key, SilSockAddress* bound) override;
  Status send(uint64_t key, const SilSockAddress& to, const uint8_t* bytes, size_t length) override;
  void close(uint64_t key) override;

 private:
  static void onDatagram(SILSock::CDatagramSocket* socket, int32_t status, SILSock::CSGBuffer* datagram,
                         uint32_t flags, const SilSockAddress* source);
  SILSock::CDatagramSocket* take(uint64_t key);

  Delivery delivery_;
  std::mutex mu_;
  std::map<uint64_t, SILSock::CDatagramSocket*> sockets_;
};
