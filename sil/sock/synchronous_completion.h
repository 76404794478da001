// How a socket runs an asynchronous operation for a caller that passed no
// completion context: it submits the operation with an event context of its
// provider's factory, waits for that context without limit and hands its
// status (and byte count) back as the operation's result.
//
// Shared by every socket kind of the layer (datagram and stream sockets).
// Owned by the socket interface layer.
#pragma once

#include <cstdint>

#include "sil/sock/socket.h"

namespace SILSock {

class SynchronousCompletion {
 public:
  // Takes the provider's factory and an event context from it.
  explicit SynchronousCompletion(CProvider* provider);
  ~SynchronousCompletion();
  SynchronousCompletion(const SynchronousCompletion&) = delete;
  SynchronousCompletion& operator=(const SynchronousCompletion&) = delete;

  // 0 when the context exists; else the factory call's failure, or
  // kStatusSilUnusable when the factory gave no context.
  Status status() const { return status_; }
  CCompletionContext* context() const { return context_; }

  // Waits without limit for the completion; its status, and its byte count
  // in *bytes when given.
  Status wait(uint64_t* bytes = nullptr);

 private:
  CCompletionContextFactory* factory_ = nullptr;
  CCompletionContext* context_ = nullptr;
  Status status_ = kStatusSilUnusable;
};

}  // namespace SILSock
