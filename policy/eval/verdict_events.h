// The events of the policy subnet list and of the flow and DNS verdicts
// (category 188, the policies). Owned by the policy engine.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::policy {

// Decision events name who asked (text 4075 + kind), the application, the
// process ids, the application id, the interface index, two values the
// caller logs, the protocol, both endpoints, the result (text 4050 + result)
// and the rule name with its modifiers.
#define KRV_POLICY_DECISION_ARGS                                                                                  \
  ::krv::evt::StringId, ::krv::evt::Wide, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::Unsigned,               \
      ::krv::evt::Unsigned, ::krv::evt::HexStatus, ::krv::evt::HexStatus, ::krv::evt::Text, ::krv::evt::SockAddress,         \
      ::krv::evt::SockAddress, ::krv::evt::StringId, ::krv::evt::Wide
// The vetoes: the decision's list up to the remote endpoint, then the text of the block result.
#define KRV_POLICY_VETO_ARGS                                                                                      \
  ::krv::evt::StringId, ::krv::evt::Wide, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::Unsigned,               \
      ::krv::evt::Unsigned, ::krv::evt::HexStatus, ::krv::evt::HexStatus, ::krv::evt::Text, ::krv::evt::SockAddress,         \
      ::krv::evt::SockAddress, ::krv::evt::StringId

#define KRV_POLICY_VERDICT_EVENTS(EVENT)                                                                          \
  EVENT(EV_ZAN_POLICY_IGNORE_RULE, 188, 32007,                                                                   \
        "Policy rule \"%1$s\": passthrough entry (local %2$s, remote %3$s) cannot be routed and is ignored",     \
        ::krv::evt::Wide, ::krv::evt::NetAddress, ::krv::evt::NetAddress)                                        \
  EVENT(EV_ZAN_POLICY_IGNORE_RULE_PARTIAL, 188, 32008,                                                           \
        "Policy rule \"%1$s\": passthrough entry (local %2$s, remote %3$s) is routed without its local address " \
        "and ports",                                                                                              \
        ::krv::evt::Wide, ::krv::evt::NetAddress, ::krv::evt::NetAddress)                                        \
  EVENT(EV_ZAN_POLICY_IGNORE_RULE_IPV6, 188, 10244,                                                              \
        "Policy rule \"%1$s\": IPv6 passthrough entry (local %2$s, remote %3$s) is routed as a subnet only",     \
        ::krv::evt::Wide, ::krv::evt::NetAddress, ::krv::evt::NetAddress)                                        \
  EVENT(EV_QZ_WFP_VETO_ALLOW_POLICY_OUTGOING_2, 188, 32046,                                                      \
        "%1$s of %2$s (pid %3$s/%4$s, app %5$s, if %6$s, %7$s %8$s) %9$s %10$s -> %11$s: allowed off the "       \
        "virtual adapter, %12$s",                                                                                 \
        KRV_POLICY_VETO_ARGS)                                                                                     \
  EVENT(EV_QZ_WFP_VETO_ALLOW_POLICY_INCOMING_2, 188, 32047,                                                      \
        "%1$s of %2$s (pid %3$s/%4$s, app %5$s, if %6$s, %7$s %8$s) %9$s %10$s <- %11$s: allowed off the "       \
        "virtual adapter, %12$s",                                                                                 \
        KRV_POLICY_VETO_ARGS)                                                                                     \
  EVENT(EV_QZ_WFP_VETO_PASSTHROUGH_POLICY_INCOMING_2, 188, 32049,                                                \
        "%1$s of %2$s (pid %3$s/%4$s, app %5$s, if %6$s, %7$s %8$s) %9$s %10$s <- %11$s: passthrough on the "    \
        "virtual adapter, %12$s",                                                                                 \
        KRV_POLICY_VETO_ARGS)                                                                                     \
  EVENT(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2, 188, 32050,                                                      \
        "%1$s of %2$s (pid %3$s/%4$s, app %5$s, if %6$s, %7$s %8$s) %9$s %10$s -> %11$s: %12$s by \"%13$s\"",    \
        KRV_POLICY_DECISION_ARGS)                                                                                 \
  EVENT(EV_QZ_BLOCK_PENDING_REPUTATION_POLICY, 188, 32064,                                                       \
        "%1$s of %2$s (pid %3$s/%4$s, app %5$s, if %6$s) %7$s %8$s -> %9$s: reputation pending, %10$s",          \
        ::krv::evt::StringId, ::krv::evt::Wide, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::Unsigned,         \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress,                \
        ::krv::evt::StringId)                                                                                     \
  EVENT(EV_ZAN_POLICY_DNS_VERDICT, 188, 32067,                                                                   \
        "%1$s of %2$s (pid %3$s, flags %4$s, app %5$s, if %6$s) id %7$s \"%8$s\" %9$s -> %10$s: %11$s by "       \
        "\"%12$s\" (connector group %13$s)",                                                                      \
        ::krv::evt::StringId, ::krv::evt::Wide, ::krv::evt::Unsigned, ::krv::evt::HexStatus, ::krv::evt::Unsigned,    \
        ::krv::evt::Unsigned, ::krv::evt::Dec16, ::krv::evt::Utf8, ::krv::evt::SockAddress,                     \
        ::krv::evt::SockAddress, ::krv::evt::StringId, ::krv::evt::Wide, ::krv::evt::Utf8)                       \
  EVENT(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_CACHED, 188, 32080,                                                 \
        "%1$s of %2$s (pid %3$s/%4$s, app %5$s, if %6$s, %7$s %8$s) %9$s %10$s -> %11$s: %12$s by \"%13$s\" "    \
        "(cached)",                                                                                               \
        KRV_POLICY_DECISION_ARGS)
KRV_DECLARE_EVENTS(kPolicyVerdictEvents, KRV_POLICY_VERDICT_EVENTS)

}  // namespace krv::policy
