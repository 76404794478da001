// Statistics of the socket layer: the counter blocks of providers and
// sockets, the rule by which they are updated, and the text of their dump.
//
// Every provider counts what it creates and the operations of its sockets
// (ProviderStats: 27 counters of its own, then aggregates with the names of
// the datagram and connection socket blocks); every socket keeps its own
// block. A counter is updated with addCounters, which takes the owner's
// statistics lock (lockStats / unlockStats) around the adds. Dumps read the
// counters without that lock, so each counter is an atomic word and a dump
// may mix values of concurrent updates.
//
// The dump is written line by line ("...\r\n") to a LineSink; the extension's
// diagnostic dump appends the lines to "silSockStats.txt". Owned by the
// socket interface layer.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "base/ip/address.h"
#include "sil/sock/socket.h"

namespace SILSock {

#define SILSOCK_PROVIDER_COUNTERS(X)            \
  X(numCompletionContextFactoriesCreated)       \
  X(numCompletionContextFactoriesDestroyed)     \
  X(numCompletionContextFactoriesFailedCreation) \
  X(numCompletionContextsCreated)               \
  X(numCompletionContextsDestroyed)             \
  X(numCompletionContextsFailedCreation)        \
  X(numEventCompletionContextsCreated)          \
  X(numEventCompletionContextsDestroyed)        \
  X(numEventCompletionContextsFailedCreation)   \
  X(numCallbackCompletionContextsCreated)       \
  X(numCallbackCompletionContextsDestroyed)     \
  X(numCallbackCompletionContextsFailedCreation) \
  X(numDatagramSocketsCreated)                  \
  X(numDatagramSocketsDestroyed)                \
  X(numDatagramSocketsFailedCreation)           \
  X(numConnectionSocketsCreated)                \
  X(numConnectionSocketsDestroyed)              \
  X(numConnectionSocketsFailedCreation)         \
  X(numSGBuffersCreated)                        \
  X(numSGBuffersDestroyed)                      \
  X(numSGBuffersFailedCreation)                 \
  X(numIoctlOpsStarted)                         \
  X(numIoctlOpsCompleted)                       \
  X(numIoctlOpsFailed)                          \
  X(numShutdownOpsStarted)                      \
  X(numShutdownOpsCompleted)                    \
  X(numShutdownOpsFailed)

// The first counters of both socket blocks, in their order.
#define SILSOCK_BINDING_SOCKET_COUNTERS(X)    \
  X(numCloseSocketOpsStarted)                 \
  X(numCloseSocketOpsCompleted)               \
  X(numCloseSocketOpsFailed)                  \
  X(numGetSockOptOpsStarted)                  \
  X(numGetSockOptOpsCompleted)                \
  X(numGetSockOptOpsFailed)                   \
  X(numSetSockOptOpsStarted)                  \
  X(numSetSockOptOpsCompleted)                \
  X(numSetSockOptOpsFailed)                   \
  X(numSocketIoctlOpsStarted)                 \
  X(numSocketIoctlOpsCompleted)               \
  X(numSocketIoctlOpsFailed)                  \
  X(numBindOpsStarted)                        \
  X(numBindOpsCompleted)                      \
  X(numBindOpsFailed)                         \
  X(numGetLocalAddressOpsStarted)             \
  X(numGetLocalAddressOpsCompleted)           \
  X(numGetLocalAddressOpsFailed)              \
  X(numConnectOpsStarted)                     \
  X(numConnectOpsCompleted)                   \
  X(numConnectOpsFailed)

#define SILSOCK_DATAGRAM_SOCKET_COUNTERS(X)   \
  SILSOCK_BINDING_SOCKET_COUNTERS(X)          \
  X(numGetRemoteAddressOpsStarted)            \
  X(numGetRemoteAddressOpsCompleted)          \
  X(numGetRemoteAddressOpsFailed)             \
  X(numSendToOpsStarted)                      \
  X(numSendToOpsCompleted)                    \
  X(numSendToOpsFailed)                       \
  X(numSendToBytesTransferred)                \
  X(numSendOpsStarted)                        \
  X(numSendOpsCompleted)                      \
  X(numSendOpsFailed)                         \
  X(numSendBytesTransferred)                  \
  X(numRegisterEventCallbacksOpsStarted)      \
  X(numRegisterEventCallbacksOpsCompleted)    \
  X(numRegisterEventCallbacksOpsFailed)       \
  X(numDeregisterEventCallbackOpsStarted)     \
  X(numDeregisterEventCallbackOpsCompleted)   \
  X(numDeregisterEventCallbackOpsFailed)      \
  X(numReceiveFromEventCallbacks)             \
  X(numReceiveFromEventCallbackBytes)

#define SILSOCK_CONNECTION_SOCKET_COUNTERS(X) \
  SILSOCK_BINDING_SOCKET_COUNTERS(X)          \
  X(numDisconnectOpsStarted)                  \
  X(numDisconnectOpsCompleted)                \
  X(numDisconnectOpsFailed)                   \
  X(numSendOpsStarted)                        \
  X(numSendOpsCompleted)                      \
  X(numSendOpsFailed)                         \
  X(numSendBytesTransferred)                  \
  X(numReceiveOpsStarted)                     \
  X(numReceiveOpsCompleted)                   \
  X(numReceiveOpsFailed)                      \
  X(numReceiveBytesTransferred)               \
  X(numGetRemoteAddressOpsStarted)            \
  X(numGetRemoteAddressOpsCompleted)          \
  X(numGetRemoteAddressOpsFailed)             \
  X(numRegisterEventCallbacksOpsStarted)      \
  X(numRegisterEventCallbacksOpsCompleted)    \
  X(numRegisterEventCallbacksOpsFailed)       \
  X(numDeregisterEventCallbackOpsStarted)     \
  X(numDeregisterEventCallbackOpsCompleted)   \
  X(numDeregisterEventCallbackOpsFailed)      \
  X(numReceiveEventCallbacks)                 \
  X(numReceiveEventCallbackBytes)             \
  X(numDisconnectEventCallbacks)

using Counter = std::atomic<uint64_t>;

#define SILSOCK_DECLARE_COUNTER_(name) Counter name{0};

struct DatagramSocketStats {
  SILSOCK_DATAGRAM_SOCKET_COUNTERS(SILSOCK_DECLARE_COUNTER_)
};

struct ConnectionSocketStats {
  SILSOCK_CONNECTION_SOCKET_COUNTERS(SILSOCK_DECLARE_COUNTER_)
};

struct ProviderStats {
  SILSOCK_PROVIDER_COUNTERS(SILSOCK_DECLARE_COUNTER_)
  DatagramSocketStats datagramSocketStats;
  ConnectionSocketStats connectionSocketStats;
};

#undef SILSOCK_DECLARE_COUNTER_

static_assert(sizeof(DatagramSocketStats) == 40 * 8);
static_assert(sizeof(ConnectionSocketStats) == 44 * 8);
static_assert(sizeof(ProviderStats) == 111 * 8);

// --- updates ----------------------------------------------------------------------------

namespace stats_detail {
// The block of type Block inside what an owner's lockStats returns: the
// block itself, or a provider's aggregate of that socket kind.
template <class Block, class Owned>
Block& blockOf(Owned& owned) {
  if constexpr (std::is_same_v<Block, Owned>) {
    return owned;
  } else if constexpr (std::is_same_v<Block, DatagramSocketStats>) {
    return owned.datagramSocketStats;
  } else {
    static_assert(std::is_same_v<Block, ConnectionSocketStats>, "unknown counter block");
    return owned.connectionSocketStats;
  }
}

template <class Owned>
void addEach(Owned&) {}

template <class Owned, class Block, class... Rest>
void addEach(Owned& owned, Counter Block::*counter, uint64_t amount, Rest... rest) {
  (blockOf<Block>(owned).*counter).fetch_add(amount, std::memory_order_relaxed);
  addEach(owned, rest...);
}
}  // namespace stats_detail

// Adds each amount to its counter under the owner's statistics lock. The
// owner is a provider (lockStats returns its ProviderStats; a socket
// block's counter names the aggregate of that kind) or a socket (lockStats
// returns its own block):
//   addCounters(provider, &ProviderStats::numIoctlOpsStarted, 1);
//   addCounters(provider, &DatagramSocketStats::numSendOpsCompleted, 1,
//               &DatagramSocketStats::numSendOpsFailed, failed ? 1 : 0);
template <class Owner, class... Pairs>
void addCounters(Owner* owner, Pairs... pairs) {
  static_assert(sizeof...(Pairs) >= 2 && sizeof...(Pairs) <= 6 && sizeof...(Pairs) % 2 == 0,
                "one to three (counter, amount) pairs");
  auto* block = owner->lockStats();
  stats_detail::addEach(*block, pairs...);
  owner->unlockStats();
}

inline uint64_t counterValue(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

// --- dumps --------------------------------------------------------------------------------------

// Formats one line and hands it to the sink; nothing when the text cannot
// be allocated.
void silSockPrintf(LineSink sink, void* sinkContext, const char* format, ...) __attribute__((format(printf, 3, 4)));
void silSockVPrintf(LineSink sink, void* sinkContext, const char* format, va_list arguments);

// The first line of every socket's dump: "<local> <-> <remote>\r\n", each
// address as text with its port, "<unspecified>" for family 0.
void silSockDumpAddressPair(LineSink sink, void* sinkContext, const SilSockAddress* local,
                            const SilSockAddress* remote);

// One "<prefix><name> = <value>\r\n" line per counter, in block order. A
// socket passes "datagramSocketStats->" or "connectionSocketStats->".
void silSockDumpCounters(LineSink sink, void* sinkContext, const char* prefix, const DatagramSocketStats& stats);
void silSockDumpCounters(LineSink sink, void* sinkContext, const char* prefix,
                         const ConnectionSocketStats& stats);
// The 111 lines of a provider ("providerStats->..." and its aggregates).
void silSockDumpCounters(LineSink sink, void* sinkContext, const ProviderStats& stats);

}  // namespace SILSock
