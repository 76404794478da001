// The events of the packet bridge's write path and of the flow sync.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::pktbev {

#define KRV_PACKET_BRIDGE_EVENTS(EVENT)                                                                           \
  EVENT(EV_QZ_CLIENT_FLOW_RST_EXTERNAL, 166, 11070,                                                               \
        "TCP reset to %1$s from %2$s (seq %3$s, ack %4$s) %5$s", ::krv::evt::SockAddress,                          \
        ::krv::evt::SockAddress, ::krv::evt::Hex, ::krv::evt::Hex, ::krv::evt::Text)                               \
  EVENT(EV_POLICY_APP_FLOW_DELAYED_MAPPING, 172, 11083,                                                           \
        "Flow %1$s (%2$s %3$s -> %4$s) takes application %5$s, application state %6$s", ::krv::evt::Unsigned,      \
        ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Wide, ::krv::evt::U64)     \
  EVENT(EV_FLOW_SYNC_START, 166, 11071, "Flow sync starts")                                                        \
  EVENT(EV_FLOW_SYNC_RECV_THREAD_READY_TIMEOUT, 166, 11072, "Flow sync: the receiver did not get ready")          \
  EVENT(EV_FLOW_SYNC_WRITE_PACKET, 166, 11073, "Flow sync: writing the marker")                                    \
  EVENT(EV_FLOW_SYNC_WRITE_PACKET_ERROR, 166, 11074, "Flow sync: writing the marker failed: %1$s",                \
        ::krv::evt::HexStatus)                                                                                      \
  EVENT(EV_FLOW_SYNC_SYNC_SIGNAL_WAIT, 166, 11075, "Flow sync: waiting for the marker")                            \
  EVENT(EV_FLOW_SYNC_SYNC_SIGNAL_SUCCESS, 166, 11076, "Flow sync: the marker arrived")                              \
  EVENT(EV_FLOW_SYNC_SYNC_SIGNAL_TIMEOUT, 166, 11077, "Flow sync: the receiver did not answer in time")            \
  EVENT(EV_FLOW_SYNC_COMPLETE, 166, 11078, "Flow sync complete")                                                   \
  EVENT(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET, 166, 11079, "Flow sync: the receiver waits for the marker")            \
  EVENT(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET_SUCCESS, 166, 11080, "Flow sync: the marker is readable")               \
  EVENT(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET_TIMEOUT, 166, 11081, "Flow sync: no marker within the wait")             \
  EVENT(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET_ERROR, 166, 11082, "Flow sync: waiting for the marker failed: %1$s",    \
        ::krv::evt::Errno)
KRV_DECLARE_EVENTS(kPacketBridgeEvents, KRV_PACKET_BRIDGE_EVENTS)

}  // namespace krv::pktbev
