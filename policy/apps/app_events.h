// The events of the application flows (category 188, the flow-owner lookup
// 166) and of the application inventory (category 223). Owned by the
// policy engine's application tables.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::policy {

#define KRV_APP_EVENTS(EVENT)                                                                                     \
  EVENT(EV_POLICY_ADD_APP, 188, 19060, "Application added: %1$s", ::krv::evt::Utf8)                               \
  EVENT(EV_POLICY_UPDATE_APP_FLOW, 188, 19061, "Application flow updated: %1$s", ::krv::evt::Utf8)                \
  EVENT(EV_POLICY_ADD_APP_FLOW, 188, 19062, "Application flow added: %1$s", ::krv::evt::Utf8)                     \
  EVENT(EV_POLICY_PURGE_APP_FLOW, 188, 19063, "Application flow purged: %1$s", ::krv::evt::Utf8)                  \
  EVENT(EV_POLICY_APP_FLOW_PROCESS, 166, 19065, "Flow to %2$s belongs to processId %1$s", ::krv::evt::U64,        \
        ::krv::evt::SockAddress)                                                                                  \
  EVENT(EV_APP_INFO_PROCESS_MAP_CLIENT, 223, 43800,                                                               \
        "Process %1$s of application %2$s reported to device %3$s: %4$s", ::krv::evt::U64, ::krv::evt::Unsigned,  \
        ::krv::evt::Hex64, ::krv::evt::HexStatus)                                                                 \
  EVENT(EV_APP_INFO_PROCESS_UNMAP_CLIENT, 223, 43801, "Process %1$s end reported to device %2$s: %3$s",           \
        ::krv::evt::U64, ::krv::evt::Hex64, ::krv::evt::HexStatus)                                                \
  EVENT(EV_APP_INFO_APP_MAP_CLIENT, 223, 43802, "Application %1$s reported to device %2$s (%3$s): %4$s",          \
        ::krv::evt::Unsigned, ::krv::evt::Hex64, ::krv::evt::Wide, ::krv::evt::HexStatus)                         \
  EVENT(EV_APP_INFO_PROCESS_ADD, 223, 43803, "Process %1$s added: %2$s", ::krv::evt::U64, ::krv::evt::HexStatus)  \
  EVENT(EV_APP_INFO_PROCESS_DELETE, 223, 43804, "Process %1$s deleted", ::krv::evt::U64)                          \
  EVENT(EV_APP_INFO_APP_IMAGE, 223, 43805,                                                                        \
        "%1$s image of application %2$s, key %3$s, version %4$s.%5$s.%6$s.%7$s, %8$s, %9$s, %10$s",               \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned,     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Wide, ::krv::evt::Wide, ::krv::evt::Unsigned)     \
  EVENT(EV_APP_INFO_GET_APP_DATA_ERROR, 223, 43806, "No image of process %1$s: %2$s", ::krv::evt::U64,            \
        ::krv::evt::HexStatus)                                                                                    \
  EVENT(EV_APP_INFO_PROCESS_IMAGE_ADD, 223, 43811, "Process %1$s runs %2$s", ::krv::evt::U64, ::krv::evt::Wide)   \
  EVENT(EV_APP_INFO_PROCESS_GONE, 223, 43812, "Process %1$s started at %2$s is gone (%3$s)", ::krv::evt::U64,     \
        ::krv::evt::U64, ::krv::evt::Text)
KRV_DECLARE_EVENTS(kAppEvents, KRV_APP_EVENTS)

}  // namespace krv::policy
