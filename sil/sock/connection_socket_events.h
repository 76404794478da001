// The events of the stream connection socket (category 173).
//
// The EV_SIL_BSD_* events trace the socket's system calls. They are
// reported only for a socket with a debug logger attached, at Debug level,
// in the category the logger carries; the first argument is the logger's
// name and the last the socket method that made the call. Owned by the
// socket interface layer.
#pragma once

#include "eventlog/typed_event.h"

namespace SILSock {

#define KRV_SIL_CONNECTION_SOCKET_EVENTS(EVENT)                                                                    \
  EVENT(EV_ZAN_SIL_SOLINGER_FAIL, 173, 10542,                                                                      \
        "Abortive disconnect could not set SO_LINGER (%1$s) on descriptor %2$s", ::krv::evt::Errno,               \
        ::krv::evt::Int)                                                                                            \
  EVENT(EV_ZAN_SIL_ABORTIVE_DISCONNECT_REASON_TCP_CLOSED, 173, 19086,                                              \
        "%1$s: graceful disconnect found the connection closed with data still unsent", ::krv::evt::Text)         \
  EVENT(EV_SIL_BSD_OPERATION_PASS, 173, 10639, "%1$s: %2$s(%3$s) returned %4$s in %5$s", ::krv::evt::Text,        \
        ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::Int, ::krv::evt::Text)                                       \
  EVENT(EV_SIL_BSD_OPERATION_FAIL, 173, 10640, "%1$s: %2$s(%3$s) failed with %4$s in %5$s", ::krv::evt::Text,     \
        ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::Errno, ::krv::evt::Text)                                     \
  EVENT(EV_SIL_BSD_ADDRESS_OPERATION_PASS, 173, 10641, "%1$s: %2$s(%3$s, %4$s) returned %5$s in %6$s",            \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::SockAddress, ::krv::evt::Int,              \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_SIL_BSD_ADDRESS_OPERATION_FAIL, 173, 10642, "%1$s: %2$s(%3$s, %4$s) failed with %5$s in %6$s",         \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::SockAddress, ::krv::evt::Errno,            \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_SIL_BSD_IOCTL_OPERATION_PASS, 173, 10643, "%1$s: ioctl(%2$s, %3$s) returned %4$s, %5$s=%6$s in %7$s",  \
        ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::Text, ::krv::evt::I64,    \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_SIL_BSD_IOCTL_OPERATION_FAIL, 173, 10644,                                                               \
        "%1$s: ioctl(%2$s, %3$s) returned %4$s, no %5$s: %6$s in %7$s", ::krv::evt::Text, ::krv::evt::Int,          \
        ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::Text, ::krv::evt::Errno, ::krv::evt::Text)                   \
  EVENT(EV_SIL_BSD_IO_OPERATION_PASS, 173, 10645, "%1$s: %2$s(%3$s, %4$s bytes) %5$s=%6$s in %7$s",               \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::U64, ::krv::evt::Text, ::krv::evt::I64,    \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_SIL_BSD_IO_OPERATION_FAIL, 173, 10646, "%1$s: %2$s(%3$s, %4$s bytes) %5$s failed with %6$s in %7$s",   \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::U64, ::krv::evt::Text, ::krv::evt::Errno,  \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_SIL_BSD_VECTOR_IO_OPERATION_PASS, 173, 10647,                                                           \
        "%1$s: %2$s(%3$s, %4$s iovecs, %5$s bytes%6$s) %7$s=%8$s in %9$s", ::krv::evt::Text, ::krv::evt::Text,      \
        ::krv::evt::Int, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::I64,     \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_SIL_BSD_VECTOR_IO_OPERATION_FAIL, 173, 10648,                                                           \
        "%1$s: %2$s(%3$s, %4$s iovecs, %5$s bytes%6$s) %7$s failed with %8$s in %9$s", ::krv::evt::Text,            \
        ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::Text, ::krv::evt::Text,    \
        ::krv::evt::Errno, ::krv::evt::Text)                                                                        \
  EVENT(EV_SIL_BSD_SET_SOCKET_OPERATION_PASS_LINGER, 173, 10649,                                                   \
        "%1$s: setsockopt(%2$s, SO_LINGER, on=%3$s, linger=%4$s) returned %5$s in %6$s", ::krv::evt::Text,          \
        ::krv::evt::Int, ::krv::evt::Int, ::krv::evt::Int, ::krv::evt::Int, ::krv::evt::Text)                       \
  EVENT(EV_SIL_BSD_SOCKET_OPERATION_PASS_INT, 173, 10650,                                                          \
        "%1$s: %2$ssockopt(%3$s, level %4$s, option %5$s) value %6$s returned %7$s in %8$s", ::krv::evt::Text,      \
        ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::Int, ::krv::evt::Int, ::krv::evt::Int, ::krv::evt::Int,      \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_SIL_BSD_SOCKET_OPERATION_FAIL, 173, 10652,                                                              \
        "%1$s: %2$ssockopt(%3$s, level %4$s, option %5$s, %6$s bytes) returned %7$s, failed with %8$s in %9$s",     \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::Int, ::krv::evt::Int,                      \
        ::krv::evt::Unsigned, ::krv::evt::Int, ::krv::evt::Errno, ::krv::evt::Text)                                 \
  EVENT(EV_SIL_BSD_GET_SOCKET_OPERATION_PASS_INFO, 173, 10653,                                                     \
        "%1$s: getsockopt(%2$s, TCP connection info) returned %3$s, %4$s bytes in the send buffer in %5$s",         \
        ::krv::evt::Text, ::krv::evt::Int, ::krv::evt::Int, ::krv::evt::U64, ::krv::evt::Text)
KRV_DECLARE_EVENTS(kConnectionSocketEvents, KRV_SIL_CONNECTION_SOCKET_EVENTS)

}  // namespace SILSock
