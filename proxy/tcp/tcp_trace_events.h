// The events of the user-space TCP endpoint (category 221) and of its data
// path and TCP proxy (category 222; the segment traces of a flow use 222
// while it is established and 221 otherwise). All are reported at level
// Debug. Owned by the TCP endpoint.
#pragma once

#include "eventlog/typed_event.h"

namespace vpn::proxy {

constexpr uint32_t kTcpEndpointCategory = 221;
constexpr uint32_t kTcpDataCategory = 222;

#define KRV_TCP_ENDPOINT_EVENTS(EVENT)                                                                              \
  EVENT(EV_TCP_FLOW_CREATE, 221, 30301, "TCP flow %1$s created %2$s->%3$s (%4$s)", ::krv::evt::Unsigned,           \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text)                                          \
  EVENT(EV_TCP_FLOW_DESTROY, 221, 30302, "TCP flow %1$s destroyed %2$s->%3$s", ::krv::evt::Unsigned,                \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                            \
  EVENT(EV_TCP_RECEIVE_EVENTS, 221, 30303, "TCP flow %1$s receive events %2$s", ::krv::evt::Unsigned,              \
        ::krv::evt::Unsigned)                                                                                        \
  EVENT(EV_TCP_FLOW_RELEASE, 221, 30304, "TCP flow %1$s released", ::krv::evt::Unsigned)                            \
  EVENT(EV_TCP_DISCARD_DATA, 222, 30306, "%1$s %2$s->%3$s len %4$s %5$s seq %6$s:%7$s ack %8$s win %9$s",          \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Text,       \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                     \
  EVENT(EV_TCP_DISCARD, 222, 30307, "%1$s %2$s->%3$s len %4$s %5$s seq %6$s ack %7$s win %8$s", ::krv::evt::Text, \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Unsigned,   \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                  \
  EVENT(EV_TCP_SOCKET_STATE, 221, 30308, "TCP flow %1$s %2$s: %3$s -> %4$s (%5$s)", ::krv::evt::Unsigned,          \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::HexStatus)                                 \
  EVENT(EV_TCP_STATE, 221, 30309, "TCP flow %1$s %2$s: %3$s -> %4$s", ::krv::evt::Unsigned, ::krv::evt::Text,      \
        ::krv::evt::Text, ::krv::evt::Text)                                                                          \
  EVENT(EV_TCP_GIVE_UP, 221, 30311,                                                                                 \
        "TCP flow %1$s gives up segment %2$s at %3$s after %4$s ms (limit %5$s ms, %6$s transmissions)",            \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,                     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                  \
  EVENT(EV_TCP_RTX_SCHEDULE, 221, 30312,                                                                            \
        "TCP flow %1$s %2$s seq %3$s at %4$s: deadline %5$s -> %6$s, backoff %7$s, timer %8$s, transmissions %9$s", \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::U64,        \
        ::krv::evt::U64, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                          \
  EVENT(EV_TCP_SOCKET_ERROR, 221, 30314, "TCP flow %1$s error in %2$s/%3$s: %4$s", ::krv::evt::Unsigned,           \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::HexStatus)                                                   \
  EVENT(EV_TCP_SEND_DATA, 222, 30315,                                                                               \
        "%1$s flow %2$s %3$s->%4$s len %5$s %6$s seq %7$s:%8$s ack %9$s win %10$s usable %11$s rtx %12$s "          \
        "queued %13$s",                                                                                              \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                           \
  EVENT(EV_TCP_SEND, 222, 30316, "%1$s flow %2$s %3$s->%4$s len %5$s %6$s seq %7$s ack %8$s win %9$s usable %10$s", \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)   \
  EVENT(EV_TCP_RECV_DATA, 222, 30317,                                                                               \
        "%1$s flow %2$s %3$s->%4$s len %5$s %6$s seq %7$s:%8$s ack %9$s win %10$s rcv.wnd %11$s",                   \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Unsigned)                                                                                        \
  EVENT(EV_TCP_RECV, 222, 30318, "%1$s flow %2$s %3$s->%4$s len %5$s %6$s seq %7$s ack %8$s win %9$s rcv.wnd %10$s", \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)   \
  EVENT(EV_TCP_OWN_PARAMS, 221, 30319, "TCP flow %1$s parameters for the owner: mss %2$s, header %3$s, %4$s",      \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                     \
  EVENT(EV_TCP_OWNER_PARAMS, 221, 30320, "TCP flow %1$s owner parameters: mss %2$s, headroom %3$s, %4$s",          \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                     \
  EVENT(EV_TCP_FIN_ROOM, 221, 30321,                                                                                \
        "TCP flow %1$s FIN %2$s:%3$s beyond the window (rcv.nxt %4$s, edge %5$s): window %6$s -> %7$s (+%8$s)",     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,                     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                     \
  EVENT(EV_TCP_FRAGMENT, 222, 30331, "TCP flow %1$s fragment %2$s->%3$s refused: id %4$s, length %5$s, offset %6$s", \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Unsigned,               \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                  \
  EVENT(EV_TCP_SYNACK_SENT, 221, 30332, "TCP flow %1$s SYN-ACK sent", ::krv::evt::Unsigned)                        \
  EVENT(EV_TCP_ACCEPT_REFUSED, 221, 30333, "TCP flow %1$s accept refused: %2$s", ::krv::evt::Unsigned,             \
        ::krv::evt::HexStatus)                                                                                       \
  EVENT(EV_TCP_CONNECT_DONE, 221, 30334, "TCP flow %1$s connected", ::krv::evt::Unsigned)                          \
  EVENT(EV_TCP_CONNECT_FAILED, 221, 30335, "TCP flow %1$s connect failed: %2$s", ::krv::evt::Unsigned,             \
        ::krv::evt::HexStatus)                                                                                       \
  EVENT(EV_TCP_LISTEN, 221, 30336, "TCP flow %1$s (%2$s) SYN irs %3$s, mss %4$s, shift %5$s, snd.wnd %6$s",        \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Unsigned)                                                                                        \
  EVENT(EV_TCP_ACCEPT_FAILED, 221, 30337, "TCP flow %1$s accept failed: %2$s", ::krv::evt::Unsigned,               \
        ::krv::evt::HexStatus)                                                                                       \
  EVENT(EV_TCP_DISCONNECT, 221, 30338, "TCP flow %1$s disconnect in %2$s (abortive %3$s)", ::krv::evt::Unsigned,   \
        ::krv::evt::Text, ::krv::evt::Unsigned)                                                                      \
  EVENT(EV_TCP_DISCONNECT_DONE, 221, 30339, "TCP flow %1$s disconnect completed: %2$s", ::krv::evt::Unsigned,      \
        ::krv::evt::HexStatus)                                                                                       \
  EVENT(EV_TCP_CONNECT, 221, 30340, "TCP flow %1$s (%2$s) connecting %3$s->%4$s", ::krv::evt::Unsigned,            \
        ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                          \
  EVENT(EV_TCP_SYN_FAILED, 221, 30341, "TCP flow %1$s SYN not sent: %2$s", ::krv::evt::Unsigned,                   \
        ::krv::evt::HexStatus)                                                                                       \
  EVENT(EV_TCP_CLOSE, 221, 30342, "TCP flow %1$s closing", ::krv::evt::Unsigned)                                   \
  EVENT(EV_TCP_FLOW_STATISTICS, 221, 30343,                                                                         \
        "TCP flow %1$s sent %2$s data, %3$s retransmitted, %4$s control, %5$s bytes; received %6$s data, "          \
        "%7$s control, %8$s bad, %9$s bytes",                                                                        \
        ::krv::evt::Unsigned, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::U64,  \
        ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::U64)                                                          \
  EVENT(EV_TCP_SEND_REFUSED, 221, 30344, "TCP flow %1$s cannot send %4$s bytes in %2$s/%3$s",                      \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kTcpEndpointEvents, KRV_TCP_ENDPOINT_EVENTS)

}  // namespace vpn::proxy
