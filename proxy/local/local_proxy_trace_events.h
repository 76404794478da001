// The local proxy's traces: category 220 (flows of the local proxy) and 226
// (data and shutdown steps of its flows), all at level Debug. The whole
// catalogue is declared here once; the TCP flows, the paired-socket state
// machine and the TCP part report through the small functions below, which
// choose their fixed texts only after the category is known to record.
// The UDP and ICMP parts report their events of this table directly.
// Owned by the local proxy.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "eventlog/typed_event.h"

namespace vpn::proxy::local {

constexpr uint32_t kLocalProxyFlowCategory = 220;
constexpr uint32_t kLocalProxyDataCategory = 226;

#define KRV_LOCAL_PROXY_EVENTS(EVENT)                                                                               \
  EVENT(EV_LP_TCP_FLOW, 220, 30204, "Flow %1$s: %2$s %3$s %4$s %5$s", ::krv::evt::Unsigned, ::krv::evt::Text,      \
        ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::SockAddress)                                          \
  EVENT(EV_LP_TCP_FLOW_FAILED, 220, 30205, "Flow %1$s: %2$s %3$s %4$s %5$s (%6$s)", ::krv::evt::Unsigned,          \
        ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::SockAddress,                        \
        ::krv::evt::HexStatus)                                                                                       \
  EVENT(EV_LP_TCP_FLOW_DESTROYED, 220, 30206, "Flow %1$s: local TCP flow %2$s <-> %3$s destroyed",                  \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                      \
  EVENT(EV_LP_ICMP_ECHO, 220, 30207,                                                                                \
        "Flow %1$s: %2$s %3$s %4$s %5$s, device id %6$s seq %7$s, wire id %8$s seq %9$s, size %10$s",               \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Address, ::krv::evt::Text, ::krv::evt::Address,         \
        ::krv::evt::Dec16, ::krv::evt::Dec16, ::krv::evt::Dec16, ::krv::evt::Dec16, ::krv::evt::Unsigned)           \
  EVENT(EV_LP_ICMP_ERROR, 220, 30208,                                                                               \
        "Flow %1$s: ICMP error for %2$s -> %3$s, device id %4$s seq %5$s, quoted id %6$s seq %7$s, from %8$s "      \
        "type %9$s code %10$s",                                                                                      \
        ::krv::evt::Unsigned, ::krv::evt::Address, ::krv::evt::Address, ::krv::evt::Dec16, ::krv::evt::Dec16,      \
        ::krv::evt::Dec16, ::krv::evt::Dec16, ::krv::evt::Address, ::krv::evt::Dec16, ::krv::evt::Dec16)           \
  EVENT(EV_LP_UDP_FLOW_STARTED, 220, 30209, "Flow %1$s: local UDP flow on port %2$s started, %3$s -> %4$s",         \
        ::krv::evt::Unsigned, ::krv::evt::Dec16, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                  \
  EVENT(EV_LP_UDP_FLOW_FAILED, 220, 30210, "Flow %1$s: local UDP flow %2$s -> %3$s failed to start: %4$s (%5$s)",  \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text,                   \
        ::krv::evt::HexStatus)                                                                                       \
  EVENT(EV_LP_UDP_FLOW_DESTROYED, 220, 30211, "Flow %1$s: local UDP flow %2$s -> %3$s destroyed",                   \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                      \
  EVENT(EV_LP_PAIRED_REFUSED, 220, 30212, "Flow %1$s: event %2$s refused in state %3$s", ::krv::evt::Unsigned,     \
        ::krv::evt::Text, ::krv::evt::Text)                                                                          \
  EVENT(EV_LP_TCP_CONNECTED, 220, 30213, "Flow %1$s: %2$s -> %3$s connected from %4$s", ::krv::evt::Unsigned,      \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                   \
  EVENT(EV_LP_ICMP_FLOW_DESTROYED, 220, 30224, "Flow %1$s: ICMP flow %2$s -> %3$s destroyed", ::krv::evt::Unsigned, \
        ::krv::evt::Address, ::krv::evt::Address)                                                                    \
  EVENT(EV_LP_UDP_PROXY_FLOW_STARTED, 220, 30238, "UDP proxy flow on port %1$s started for %2$s",                   \
        ::krv::evt::Dec16, ::krv::evt::SockAddress)                                                                  \
  EVENT(EV_LP_UDP_PROXY_FLOW_FAILED, 220, 30239, "UDP proxy flow for %1$s failed to start: %2$s (%3$s)",            \
        ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::HexStatus)                                            \
  EVENT(EV_LP_UDP_PROXY_FLOW_DESTROYED, 220, 30240, "UDP proxy flow on port %1$s for %2$s destroyed",               \
        ::krv::evt::Dec16, ::krv::evt::SockAddress)                                                                  \
  EVENT(EV_LP_UDP_NO_PROXY_FLOW, 220, 30241, "Flow %1$s: %2$s", ::krv::evt::Unsigned, ::krv::evt::Text)            \
  EVENT(EV_LP_UDP_OPTION_SET, 220, 30243, "Flow %1$s: %2$s set to %3$s", ::krv::evt::Unsigned, ::krv::evt::Text,  \
        ::krv::evt::Unsigned)                                                                                        \
  EVENT(EV_LP_UDP_OPTION_FAILED, 220, 30244, "Flow %1$s: setting %2$s to %3$s failed (%4$s)",                       \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::HexStatus)                         \
  EVENT(EV_LP_UDP_ICMP_ERROR, 220, 30259, "Flow %1$s: %2$s -> %3$s ICMP error from %4$s type %5$s code %6$s",       \
        ::krv::evt::Dec, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Address, ::krv::evt::Dec16,  \
        ::krv::evt::Dec16)                                                                                           \
  EVENT(EV_LP_TCP_DATA, 226, 30251, "Flow %1$s: %2$s %3$s bytes %4$s %5$s %6$s", ::krv::evt::Unsigned,             \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::SockAddress)  \
  EVENT(EV_LP_TCP_DATA_FAILED, 226, 30252, "Flow %1$s: %2$s %3$s bytes %4$s %5$s %6$s (%7$s)",                      \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::Text,    \
        ::krv::evt::SockAddress, ::krv::evt::HexStatus)                                                              \
  EVENT(EV_LP_FLOW_SHUTDOWN, 226, 30253, "%1$s flow %2$s %3$s <-> %4$s: %5$s", ::krv::evt::Text, ::krv::evt::Dec,  \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text)                                          \
  EVENT(EV_LP_UDP_TO_PROXY, 226, 30255, "Flow %1$s: %2$s bytes %3$s -> %4$s to the proxy flow on port %5$s",        \
        ::krv::evt::Dec, ::krv::evt::U64, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Dec16)      \
  EVENT(EV_LP_UDP_TO_DEVICE, 226, 30256, "Flow %1$s: %2$s bytes %3$s <- %4$s from the proxy flow on port %5$s",     \
        ::krv::evt::Dec, ::krv::evt::U64, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Dec16)      \
  EVENT(EV_LP_UDP_PROXY_SHUTDOWN, 226, 30257, "UDP proxy flow on port %1$s for %2$s: %3$s", ::krv::evt::Dec16,     \
        ::krv::evt::SockAddress, ::krv::evt::Text)                                                                   \
  EVENT(EV_LP_TCP_FLOW_CONTROL, 226, 30258, "Flow %1$s: %2$s %3$s %4$s %5$s %6$s", ::krv::evt::Dec,                \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::SockAddress)
KRV_DECLARE_EVENTS(kLocalProxyEvents, KRV_LOCAL_PROXY_EVENTS)

// The UDP part's diagnostic of an ICMP error whose quoted packet does not
// parse (category 173).
#define KRV_LOCAL_PROXY_DIAG_EVENTS(EVENT)                                                                          \
  EVENT(EV_LP_ICMP_INNER_PARSE_FAILED, 173, 36540, "%1$s: type %2$s code %3$s checksum %4$s, %5$s bytes %6$s",    \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Bytes)
KRV_DECLARE_EVENTS(kLocalProxyDiagEvents, KRV_LOCAL_PROXY_DIAG_EVENTS)

// Direction flags of the trace functions: 1 from the device towards the
// network (and the accept, connect and local-socket steps), 0 the way back.
constexpr uint32_t kTowardsNetwork = 1;
constexpr uint32_t kTowardsDevice = 0;

// 30204 and 30205: a TCP flow step, and its failure with the status.
void traceTcpFlowEvent(uint32_t flowId, const char* text, const SilSockAddress& local, uint32_t direction,
                       const SilSockAddress& remote);
void traceTcpFlowFailure(uint32_t flowId, const char* text, const SilSockAddress& local, uint32_t direction,
                         const SilSockAddress& remote, Status status);
// 30206: a local TCP flow context is destroyed.
void traceTcpFlowDestroyed(uint32_t flowId, const SilSockAddress& local, const SilSockAddress& remote);
// 30212: the paired-socket state machine refused an event.
void tracePairedRefusal(uint32_t flowId, const char* eventName, const char* stateName);
// 30213: the flow's local socket connected from `own`.
void traceTcpConnected(uint32_t flowId, const SilSockAddress& local, const SilSockAddress& remote,
                       const SilSockAddress& own);
// 30251 and 30252: TCP data steps and their failures.
void traceTcpData(uint32_t flowId, const char* text, uint32_t bytes, const SilSockAddress& local, uint32_t direction,
                  const SilSockAddress& remote);
void traceTcpDataFailure(uint32_t flowId, const char* text, uint32_t bytes, const SilSockAddress& local,
                         uint32_t direction, const SilSockAddress& remote, Status status);
// 30253: a flow shutdown step; `protocol` is the IP protocol (6 "Tcp", 17 "Udp").
void traceFlowShutdown(uint32_t protocol, uint32_t flowId, const SilSockAddress& local, const SilSockAddress& remote,
                       const char* text);
// 30258: flow control; sends 1 = "Sends", off 1 = "off".
void traceTcpFlowControl(uint32_t flowId, uint32_t sends, uint32_t off, const SilSockAddress& local,
                         uint32_t direction, const SilSockAddress& remote);

}  // namespace vpn::proxy::local
