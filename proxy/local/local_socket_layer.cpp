#include "proxy/local/local_socket_layer.h"

namespace vpn::proxy::local {

LocalSocketLayer::~LocalSocketLayer() {
  if (closeContext) SILSock::release(closeContext);
  if (contextFactory) SILSock::release(contextFactory);
  if (provider) SILSock::release(provider);
}

Status LocalSocketLayer::openRaw(ProxyStatistics::LocalSockets& counters, uint16_t family, int32_t type,
                                 SILSock::CompletionCallback closeDone, void* owner, SILSock::CSocket** raw) {
  counters.s_created.fetch_add(1);
  Status s = SILSock::getDefaultProvider(&provider);
  if (succeeded(s)) s = provider->getCompletionContextFactory(&contextFactory);
  if (succeeded(s)) {
    closeContext = contextFactory->createCallbackContext(closeDone, owner);
    if (!closeContext) s = kStatusNoMemory;
  }
  if (succeeded(s)) s = provider->socket(family, type, 0, reinterpret_cast<uintptr_t>(owner), raw, 0);
  return s;
}

Status LocalSocketLayer::bindAny(SILSock::CBindingSocket& socket, uint16_t family) {
  const SilSockAddress any = family == kSilFamilyIpv6 ? kSilSockAddressIpv6Any : kSilSockAddressIpv4Any;
  return socket.bind(&any, nullptr);
}

void LocalSocketLayer::discard(ProxyStatistics::LocalSockets& counters, SILSock::CSocket* raw) {
  if (raw) {
    raw->close(nullptr);
    SILSock::release(raw);
  }
  counters.s_createFailed.fetch_add(1);
}

}  // namespace vpn::proxy::local
