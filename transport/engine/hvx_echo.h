// Echo requests ("pings") of the tunnel engine: a ping request names a local
// source and a destination (or a connection whose addresses fill in what it
// leaves open), an Echo frame goes out and the request waits on the engine's
// echo queue QREQ (limit 32, under the echo lock) until the Echo response
// with its identifier arrives or its own timer runs out. Timeouts can retry
// (fast retry, the connection's address count as retries) and route
// collisions are waited out up to five times.
//
// The connection tester and the path-MTU tester ping through here; so does
// the outside echo request 0x200A. Everything runs on the engine thread
// "hvx" except the timer callback, which only posts 0x210D. Owned by the
// tunnel engine.
#pragma once

#include <cstdint>

#include "core/packet_queue.h"
#include "core/status.h"
#include "core/timer.h"
#include "base/ip/address.h"

namespace krv::hvx {

constexpr Status kStatusHvxNoRoute = hvxStatus(0x0010);          // no usable source or route
constexpr Status kStatusHvxRouteCollision = kStatusHvxLocalAddressBusy;
constexpr uint32_t kHvxEchoQueueLimit = 32;
constexpr uint32_t kHvxEchoMaxCollisions = 5;

// Request flags.
constexpr uint32_t kHvxEchoFastRetry = 0x1;          // 300 ms wait
constexpr uint32_t kHvxEchoCollisionWait = 0x4;      // waiting out a route collision
constexpr uint32_t kHvxEchoRetryAfterSend = 0x10;    // 1000 ms retry after a send
constexpr uint32_t kHvxEchoRetryNoRoute = 0x20;      // 1000 ms retry after a missing route
constexpr uint32_t kHvxEchoRetriesFromList = 0x40;   // retries already taken from the address list
constexpr uint32_t kHvxEchoUseAddressCount = 0x80;   // one retry per listed server address

// Completion: routine(first argument, context, status), called once.
using HvxPingCompletion = void (*)(uint64_t firstArgument, uint64_t context, Status status);

// A ping request (internal code 0x210B) from the utility heap. The caller
// fills the fields up to `destination`, the large-echo fields when it wants
// padding, and optionally retries, flags and a status pointer; the rest is
// the echo facility's.
struct HvxPingRequest {
  RequestBlock head;
  uint64_t context;
  uint64_t firstArgument;
  uint32_t timeoutMs;  // 0: the connection's echo expiry, or 1000
  uint32_t words[2];
  HvxPingCompletion completion;
  SilSockAddress source;  // empty: the connection's source
  uint64_t outsideValue;
  uint32_t handle;  // 0: no connection
  SilSockAddress destination;  // family 0: the connection's peer
  // Large echo: padding after the 64-byte header (the frame is 64 + padding).
  uint32_t largeEchoFlags;
  uint32_t paddingLength;
  // Facility state.
  uint32_t identifier;
  uint32_t retriesLeft;
  uint32_t flags;
  Status* statusOut;
  TimerHandle timer;
  uint32_t collisions;
  uint32_t intervalMs;  // the wait chosen for the current attempt
};

// A zeroed ping request from the utility heap with code 0x210B (null
// without memory).
HvxPingRequest* hvxNewPingRequest();

// Engine thread: 0x210B.
void hvxProcessEcho(HvxPingRequest* request);
// Engine thread: the response to `identifier` arrived (0) or its wait ran
// out (0x8003000A).
void hvxCompleteEcho(uint32_t identifier, Status status);
// Engine thread: 0x210D, the identifier in the first four bytes of data.
void hvxProcessEchoExpiry(RequestBlock* request);
// Engine thread: every pending echo of the handle ends with 0x8003000A.
void hvxCancelEchoRequests(uint32_t handle);
// Engine thread: a received Echo request or response (wire order, already
// checked by the caller for its length). Responses complete their echo;
// requests of a known connection with the right identifier are answered.
void hvxReceiveEchoFrame(uint64_t socketId, const SilSockAddress* from, uint8_t* bytes, uint32_t length);

// Where Echo frames go: the engine's sockets unless a test installs its own
// sender. The sender returns the send status (0, 0x80030010, 0x8003100C...).
using HvxEchoSender = Status (*)(const HvxPingRequest* request, const SilSockAddress* source,
                                 const SilSockAddress* destination);
void hvxSetEchoSender(HvxEchoSender sender);

// Pending echoes (for tests and diagnostics).
uint32_t hvxPendingEchoCount();

}  // namespace krv::hvx
