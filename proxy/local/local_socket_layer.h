// The socket-layer pieces a local TCP or UDP socket holds, and the opening
// both make: the default provider, its completion-context factory, the
// context that reports the socket's final close, and a layer socket of the
// family, set up by its owner, bound to the family's any address, with the
// owner's socket guard opened over it.
#pragma once

#include <cstdint>
#include <utility>

#include "proxy/statistics/proxy_statistics.h"
#include "core/shutdown_guard.h"
#include "sil/sock/socket.h"

namespace vpn::proxy::local {

class LocalSocketLayer {
 public:
  LocalSocketLayer() = default;
  LocalSocketLayer(const LocalSocketLayer&) = delete;
  LocalSocketLayer& operator=(const LocalSocketLayer&) = delete;
  ~LocalSocketLayer();

  // Opens a Socket (SILSock::CConnectionSocket or SILSock::CDatagramSocket)
  // for `owner`, whose closeDone runs once the layer has closed it.
  // `setUp(Socket&)` sets the owner's options before the bind; a failing one
  // ends the open. The guard reopens with `closeAction` once the socket is
  // bound. The family's counters count the socket made and, on any failure,
  // its failure; the socket is then closed again and *out left null. Without
  // counters the family is not one of ours (kStatusNotConfigured).
  template <class Socket, class SetUp, class CloseAction>
  Status open(ProxyStatistics::LocalSockets* counters, uint16_t family, SILSock::CompletionCallback closeDone,
              void* owner, SetUp&& setUp, krvco::ShutdownManager& guard, CloseAction&& closeAction, Socket** out);

  SILSock::CProvider* provider = nullptr;
  SILSock::CCompletionContextFactory* contextFactory = nullptr;
  SILSock::CCompletionContext* closeContext = nullptr;

 private:
  // Counts the socket and makes the provider, factory, close context and
  // the layer's socket of `type`.
  Status openRaw(ProxyStatistics::LocalSockets& counters, uint16_t family, int32_t type,
                 SILSock::CompletionCallback closeDone, void* owner, SILSock::CSocket** raw);
  static Status bindAny(SILSock::CBindingSocket& socket, uint16_t family);
  // Closes and releases a socket whose open failed, and counts the failure.
  static void discard(ProxyStatistics::LocalSockets& counters, SILSock::CSocket* raw);

  static SILSock::CConnectionSocket* typed(SILSock::CSocket* raw, SILSock::CConnectionSocket*) {
    return SILSock::asConnectionSocket(raw);
  }
  static SILSock::CDatagramSocket* typed(SILSock::CSocket* raw, SILSock::CDatagramSocket*) {
    return SILSock::asDatagramSocket(raw);
  }
  static constexpr int32_t typeOf(SILSock::CConnectionSocket*) { return SILSock::kSocketTypeStream; }
  static constexpr int32_t typeOf(SILSock::CDatagramSocket*) { return SILSock::kSocketTypeDatagram; }
};

template <class Socket, class SetUp, class CloseAction>
Status LocalSocketLayer::open(ProxyStatistics::LocalSockets* counters, uint16_t family,
                              SILSock::CompletionCallback closeDone, void* owner, SetUp&& setUp,
                              krvco::ShutdownManager& guard, CloseAction&& closeAction, Socket** out) {
  *out = nullptr;
  if (!counters) return kStatusNotConfigured;
  SILSock::CSocket* raw = nullptr;
  Status s = openRaw(*counters, family, typeOf(static_cast<Socket*>(nullptr)), closeDone, owner, &raw);
  Socket* socket = nullptr;
  if (succeeded(s)) {
    socket = typed(raw, static_cast<Socket*>(nullptr));
    if (!socket) s = kStatusSilInvalidArg;
  }
  if (succeeded(s)) s = setUp(*socket);
  if (succeeded(s)) s = bindAny(*socket, family);
  if (succeeded(s) && !guard.reopen(std::forward<CloseAction>(closeAction))) s = kStatusInvalidState;
  if (failed(s)) {
    discard(*counters, raw);
    return s;
  }
  *out = socket;
  return s;
}

}  // namespace vpn::proxy::local
