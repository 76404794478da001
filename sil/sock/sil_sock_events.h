// The events that the socket layer's core reports (category 173). Owned by
// the socket interface layer.
#pragma once

#include "eventlog/typed_event.h"

namespace SILSock {

constexpr uint32_t kSilEventCategory = 173;

#define KRV_SIL_SOCK_EVENTS(EVENT)                                                                        \
  EVENT(EV_ZAN_SIL_PROTECT_FAIL, 173, 10550,                                                              \
        "A socket could not be kept out of the tunnel: its protect step failed with %1$s",              \
        ::krv::evt::HexStatus)                                                                             \
  EVENT(EV_ZAN_SIL_SHUTDOWN_TIMEOUT, 173, 10551,                                                          \
        "Socket provider shutdown gave up after %1$s ms with %2$s references still held",               \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kSilSockEvents, KRV_SIL_SOCK_EVENTS)

}  // namespace SILSock
