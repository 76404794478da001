// The events of the session settings, the pushed settings and the policy
// hand-off (category 173, the policy ones 188).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::settingsev {

#define KRV_SESSION_SETTINGS_EVENTS(EVENT)                                                                      \
  EVENT(EV_ZANRPC_MISMATCHED_LENGTH, 173, 11001, "A settings message has a length that does not fit (%1$s)",   \
        ::krv::evt::Dec)                                                                                        \
  EVENT(EV_ZAN_RPC_RESET, 173, 11002, "Settings requested (cookie of %1$s bytes)", ::krv::evt::Dec)            \
  EVENT(EV_ZAN_SETTINGS_PUSH, 173, 11003, "Setting %1$s = %2$s", ::krv::evt::Hex, ::krv::evt::Utf8)            \
  EVENT(EV_ZAN_NO_DNS_SERVERS, 173, 11004, "The session configuration has no DNS servers")                     \
  EVENT(EV_ZAN_VIRT_DNS, 173, 11005, "Virtual DNS server %1$s", ::krv::evt::Ipv4)                              \
  EVENT(EV_ZAN_VIRT_DNS_SUFFIX, 173, 11006, "Virtual DNS suffix %1$s", ::krv::evt::Utf8)                       \
  EVENT(EV_ZAN_RESET_DOWNLOAD_OPTIMIZED, 173, 11007, "The server kept the stored settings")                    \
  EVENT(EV_ZAN_RESET_RESPONSE_2, 173, 11008, "Session configured: virtual address %1$s, value %2$s",           \
        ::krv::evt::Utf8, ::krv::evt::Hex)                                                                      \
  EVENT(EV_ZAN_RPC_RESET_RESPONSE, 173, 11009, "The session configuration is applied")                         \
  EVENT(EV_ZAN_SETTINGS_DYNAMIC_UPDATE_ONE, 173, 11010, "Setting %1$s updated by the server", ::krv::evt::Hex) \
  EVENT(EV_ZAN_SETTINGS_DYNAMIC_UPDATE_MULTIPLE, 173, 11011, "%1$s settings updated by the server",            \
        ::krv::evt::Dec)                                                                                        \
  EVENT(EV_ZAN_SEND_POLICY_REQUEST, 173, 11013, "Policy requested (%1$s outstanding)", ::krv::evt::Dec)        \
  EVENT(EV_ZAN_POLICY_RECEIVED, 173, 11014, "Policy received (gate %1$s, %2$s bytes)", ::krv::evt::Dec,        \
        ::krv::evt::Dec)                                                                                        \
  EVENT(EV_ZAN_POLICY_RECEIVED_2, 173, 11015, "Every requested policy has arrived")                           \
  EVENT(EV_POLICY_CACHE_READ_FAILED, 188, 31001, "The stored policy could not be read: %1$s",                  \
        ::krv::evt::HexStatus)                                                                                  \
  EVENT(EV_GEN_FOUR, 188, 31002, "%1$s %2$s %3$s %4$s", ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text,   \
        ::krv::evt::Text)                                                                                       \
  EVENT(EV_POLICY_BLANKED, 188, 31003, "The server removed the policy")                                       \
  EVENT(EV_POLICY_LOAD_FAILED, 188, 31004, "The policy could not be loaded: %1$s", ::krv::evt::HexStatus)
KRV_DECLARE_EVENTS(kSessionSettingsEvents, KRV_SESSION_SETTINGS_EVENTS)

}  // namespace krv::settingsev
