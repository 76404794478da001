// The events of the EAP user and device machines (category 169). The
// EAP-GTC traces carry prompt texts and the configured change tokens, never
// an answer, a password or key material.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_EAP_MACHINE_EVENTS(EVENT)                                                                           \
  EVENT(EV_SSI_EAP_NEGOTIATED_TO_CERT_CREDS, 169, 4222,                                                        \
        "Binding %1$s: the EAP method asks for a certificate; user authentication restarts", ::krv::evt::Hex)   \
  EVENT(EV_SSI_EAP_NEGOTIATED_TO_USER_CREDS, 169, 4223,                                                        \
        "Binding %1$s: the EAP method asks for a user name and password; user authentication restarts",        \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_EAP_GTC_PROMPT, 169, 4309, "EAP-GTC challenge: %1$s", ::krv::evt::Wide)                          \
  EVENT(EV_SSI_EAP_GTC_ERR_CURRENT_USER_DOMAIN_PASSWORD, 169, 4310,                                            \
        "EAP-GTC: the stored password could not be read (%1$s)", ::krv::evt::Hex)                               \
  EVENT(EV_SSI_EAP_GTC_NULL_PASSWORD, 169, 4311, "EAP-GTC: no password is stored")                              \
  EVENT(EV_SSI_EAP_GTC_ERR_ALLOC_OUT_PROMPT_BLOB, 169, 4312, "EAP-GTC: no memory for the automatic answer")     \
  EVENT(EV_SSI_EAP_GTC_AUTO_RESPOND_FIRST_PROMPT, 169, 4313,                                                   \
        "EAP-GTC: the first challenge is answered with the stored password")                                    \
  EVENT(EV_SSI_EAP_GTC_POST_FIRST_PROMPT, 169, 4314, "EAP-GTC: the first challenge is shown to the user")       \
  EVENT(EV_SSI_EAP_GTC_ERR_POST_PROMPT, 169, 4315, "EAP-GTC: the prompt could not be sent (%1$s)",              \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_EAP_GTC_PWD_CHANGE_TOKENS, 169, 4316, "EAP-GTC: password-change tokens \"%1$s\"",                \
        ::krv::evt::Wide)                                                                                       \
  EVENT(EV_SSI_EAP_GTC_COMPARE_TOKEN, 169, 4317, "EAP-GTC: looking for \"%1$s\" in \"%2$s\"", ::krv::evt::Wide, \
        ::krv::evt::Wide)                                                                                       \
  EVENT(EV_SSI_EAP_GTC_PWD_CHANGE_MATCH, 169, 4318, "EAP-GTC: the challenge asks for a new password")           \
  EVENT(EV_SSI_EAP_GTC_POST_SECONDARY_PROMPT, 169, 4319, "EAP-GTC: a further challenge is shown to the user")   \
  EVENT(EV_SSI_EAP_GTC_RFC_BEHAVIOR, 169, 4320, "EAP-GTC: user name only, every challenge is prompted")         \
  EVENT(EV_SSI_EAP_GTC_SWITCH_TO_WINDOWS_CREDS, 169, 4321, "EAP-GTC: the first answer becomes the user's password") \
  EVENT(EV_SSI_EAP_GTC_CHANGE_PWD, 169, 4322, "EAP-GTC: the answer becomes the user's new password")
// clang-format on
KRV_DECLARE_EVENTS(kEapMachineEvents, KRV_EAP_MACHINE_EVENTS)

}  // namespace krv::auth
