// The traces of the RPC TCP proxy: the flows' life, state changes, control
// messages and failures (category 172), and the data path, which reports in
// category 167 while a flow is established so that it can be switched apart.
// Owned by the RPC TCP proxy.
#pragma once

#include "eventlog/typed_event.h"

namespace vpn::proxy {

constexpr uint32_t kRpcTcpControlCategory = 172;
constexpr uint32_t kRpcTcpDataCategory = 167;

#define KRV_RPC_TCP_EVENTS(EVENT)                                                                                   \
  EVENT(EV_RPCTCP_UNKNOWN_FLOW, 172, 30019, "RPC TCP message for unknown flow %1$s: type %2$s, status %3$s",       \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex16)                                              \
  EVENT(EV_RPCTCP_ACCEPT_RESPONSE, 172, 30045,                                                                     \
        "RPC TCP accept response: flow %1$s, accept id %2$s, status %3$s: %4$s", ::krv::evt::Unsigned,                \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::HexStatus)                                            \
  EVENT(EV_RPCTCP_SEND_FAILED, 172, 30054, "RPC TCP send failed: flow %1$s, type %2$s", ::krv::evt::Unsigned,      \
        ::krv::evt::Unsigned)                                                                                       \
  EVENT(EV_RPCTCP_CREATED, 172, 30105, "RPC TCP flow %1$s created %2$s->%3$s, processId %4$s: %5$s",              \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::U64,                    \
        ::krv::evt::HexStatus)                                                                                      \
  EVENT(EV_RPCTCP_ACCEPT_CONNECTED, 172, 30106, "RPC TCP flow %1$s %2$s<-%3$s connected locally, processId %4$s",  \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::U64)                    \
  EVENT(EV_RPCTCP_SEGMENT_OFFERED, 172, 30107,                                                                      \
        "RPC TCP flow %1$s %2$s->%3$s offered %4$s bytes (seq %5$s:%6$s): %7$s", ::krv::evt::Unsigned,    \
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,           \
        ::krv::evt::Text)                                                                                             \
  EVENT(EV_RPCTCP_LOCAL_DISCONNECT, 172, 30108, "RPC TCP flow %1$s %2$s->%3$s: application %4$s",                 \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text)                   \
  EVENT(EV_RPCTCP_SOCKET_ERROR, 172, 30109, "RPC TCP flow %1$s %2$s->%3$s: endpoint error %4$s",                  \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::HexStatus)              \
  EVENT(EV_RPCTCP_MADE, 172, 30110, "RPC TCP flow %1$s made %2$s %3$s %4$s", ::krv::evt::Unsigned,                \
        ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::SockAddress)                                         \
  EVENT(EV_RPCTCP_GONE, 172, 30111, "RPC TCP flow %1$s gone %2$s %3$s %4$s", ::krv::evt::Unsigned,                \
        ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::SockAddress)                                         \
  EVENT(EV_RPCTCP_WORK_FAILED, 172, 30112, "%1$s: RPC TCP flow %2$s %3$s->%4$s failed: %5$s", ::krv::evt::Text,   \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::HexStatus)              \
  EVENT(EV_RPCTCP_DATA_SENT, 172, 30115,                                                                            \
        "RPC TCP flow %1$s data %2$s->%3$s: %4$s bytes at %5$s, ack %6$s: %7$s", ::krv::evt::Unsigned,              \
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,         \
        ::krv::evt::HexStatus)                                                                                      \
  EVENT(EV_RPCTCP_DATA_RECEIVED, 172, 30116,                                                                        \
        "RPC TCP flow %1$s data %2$s<-%3$s: %4$s bytes at %5$s, ack %6$s: %7$s", ::krv::evt::Unsigned,              \
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,         \
        ::krv::evt::HexStatus)                                                                                      \
  EVENT(EV_RPCTCP_CREATE_REFUSED, 172, 30117, "RPC TCP flow %1$s %2$s->%3$s: the server refused it: %4$s",        \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::HexStatus)              \
  EVENT(EV_RPCTCP_CLOSE_REQUEST, 172, 30118, "RPC TCP flow %1$s close request, lifetime %2$s ms: %3$s",            \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::HexStatus)                                          \
  EVENT(EV_RPCTCP_DISCONNECT_SENT, 172, 30119, "RPC TCP flow %1$s disconnect (%2$s) sent: %3$s",                  \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::HexStatus)                                              \
  EVENT(EV_RPCTCP_STATUS_REQUEST, 172, 30120, "RPC TCP flow %1$s status request: %2$s", ::krv::evt::Unsigned,     \
        ::krv::evt::HexStatus)                                                                                      \
  EVENT(EV_RPCTCP_ACK_SENT, 172, 30121, "RPC TCP flow %1$s acknowledges %2$s (offset %3$s): %4$s",                 \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::HexStatus)                    \
  EVENT(EV_RPCTCP_STATE, 172, 30122, "RPC TCP flow %1$s %2$s -> %3$s on %4$s", ::krv::evt::Unsigned,              \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)                                                       \
  EVENT(EV_RPCTCP_CLOSED, 172, 30123,                                                                               \
        "RPC TCP flow %1$s %2$s->%3$s closed: segments %4$s/%5$s, bytes %6$s/%7$s, largest backlog %8$s, "          \
        "flow off %9$s times, age %10$s s",                                                                         \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::U64, ::krv::evt::U64,   \
        ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Text)             \
  EVENT(EV_RPCTCP_TABLE_DELETE, 172, 30124, "%1$s: RPC TCP flow %2$s %3$s->%4$s", ::krv::evt::Text,               \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                     \
  EVENT(EV_RPCTCP_BAD_EVENT, 172, 30125, "RPC TCP flow %1$s in %2$s refuses %3$s", ::krv::evt::Unsigned,          \
        ::krv::evt::Text, ::krv::evt::Text)                                                                         \
  EVENT(EV_RPCTCP_CLOSE_COMPLETE, 172, 30126, "RPC TCP flow %1$s %2$s->%3$s endpoint closed, processId %4$s",      \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::U64)                    \
  EVENT(EV_RPCTCP_DISCONNECT_COMPLETE, 172, 30127,                                                                  \
        "RPC TCP flow %1$s %2$s->%3$s disconnect complete, processId %4$s: %5$s", ::krv::evt::Unsigned,            \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::U64, ::krv::evt::HexStatus)                   \
  EVENT(EV_RPCTCP_STATUS_RESPONSE, 172, 30128, "RPC TCP flow %1$s %2$s->%3$s status response: %4$s",              \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::HexStatus)              \
  EVENT(EV_RPCTCP_STATUS_TIMEOUT, 172, 30129, "RPC TCP flow %1$s %2$s->%3$s no status response: %4$s",            \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Bool)                   \
  EVENT(EV_RPCTCP_REMOTE_DISCONNECT, 172, 30130, "RPC TCP flow %1$s %2$s->%3$s: server %4$s (%5$s)",              \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text,                   \
        ::krv::evt::Bool)                                                                                           \
  EVENT(EV_RPCTCP_VPN_DOWN, 172, 30132, "RPC TCP flow %1$s %2$s->%3$s closed: the VPN is down",                  \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                     \
  EVENT(EV_RPCTCP_ACCEPT, 172, 30133, "RPC TCP flow %1$s %2$s<-%3$s accept %4$s: %5$s", ::krv::evt::Unsigned,     \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Unsigned, ::krv::evt::HexStatus)              \
  EVENT(EV_RPCTCP_FLOW_STATE, 172, 30138, "RPC TCP flow %1$s %2$s->%3$s, processId %4$s: %5$s",                   \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::U64, ::krv::evt::Text)  \
  EVENT(EV_RPCTCP_REQUEST_TIMEOUT, 172, 30139, "%1$s of RPC TCP flow %2$s timed out (type %3$s)",                 \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                               \
  EVENT(EV_RPCTCP_ACCEPT_FAILED, 172, 30141,                                                                        \
        "RPC TCP flow %1$s %2$s<-%3$s local connection failed, processId %4$s: %5$s", ::krv::evt::Unsigned,        \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::U64, ::krv::evt::HexStatus)                   \
  EVENT(EV_RPCTCP_ESTABLISHED, 172, 30146, "RPC TCP flow %1$s %2$s->%3$s established, segment limit %4$s",        \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Unsigned)               \
  EVENT(EV_RPCTCP_CREATE_REQUEST, 172, 30147,                                                                       \
        "RPC TCP flow %1$s %2$s->%3$s create request, host %4$s, priority %5$s: %6$s", ::krv::evt::Unsigned,       \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Utf8, ::krv::evt::Unsigned,                   \
        ::krv::evt::HexStatus)
KRV_DECLARE_EVENTS(kRpcTcpEvents, KRV_RPC_TCP_EVENTS)

}  // namespace vpn::proxy
