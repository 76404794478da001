// The provider's constructors of the socket kinds, until the datagram and
// stream sockets exist: both kinds are refused as not supported. The socket
// kinds' own files take these definitions over and this file goes.
#include "sil/sock/provider_impl.h"

namespace SILSock {

CSocket* CUnixProvider::createConnectionSocket(Status* status, CUnixProvider*, int32_t, int32_t, uint64_t,
                                               uintptr_t) {
  *status = kStatusSilNotSupported;
  return nullptr;
}

}  // namespace SILSock
