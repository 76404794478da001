// The events that the keychain certificate helpers report (category 169,
// authentication). Their plain progress lines go through logDebugText
// (util/diag). Owned by the keychain helpers of the core utilities.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::keychain_events {

constexpr uint32_t kCertEventCategory = 169;

#define KRV_KEYCHAIN_CERT_EVENTS(EVENT)                                                                   \
  EVENT(EV_SSI_CERT_VALIDATION_FOUND_DNS_NAME, 169, 4377, "Server certificate DNS name %1$s",             \
        ::krv::evt::Utf8)                                                                                  \
  EVENT(EV_SSI_CERT_VALIDATION_DNS_NAME_SUFFIX_MATCHES, 169, 4378,                                        \
        "Server certificate DNS name %1$s matches the host %2$s", ::krv::evt::Utf8, ::krv::evt::Utf8)     \
  EVENT(EV_SSI_CERT_VALIDATION_FOUND_CN, 169, 4379, "Server certificate common name %1$s",                \
        ::krv::evt::Utf8)                                                                                  \
  EVENT(EV_SSI_CERT_VALIDATION_CN_SUFFIX_MATCHES, 169, 4380,                                              \
        "Server certificate common name %1$s matches the host %2$s", ::krv::evt::Utf8, ::krv::evt::Utf8)  \
  EVENT(EV_SSI_ADD_CERT_TO_TRUST, 169, 4407, "Trust anchor from the keychain group: %1$s",               \
        ::krv::evt::Utf8)                                                                                  \
  EVENT(EV_SSI_CERT_DUMP_OID, 169, 4408, "Certificate property %1$s (%2$s): %3$s", ::krv::evt::Utf8,      \
        ::krv::evt::Utf8, ::krv::evt::Utf8)                                                                \
  EVENT(EV_SSI_CERT_VALIDATE_RESULT, 169, 4409, "Server certificate chain evaluation: %1$s",              \
        ::krv::evt::Utf8)                                                                                  \
  EVENT(EV_SSI_CERT_CUSTOM_ANCHORS, 169, 4410,                                                            \
        "%1$s self-signed certificates of the keychain group replace the system trust anchors",           \
        ::krv::evt::Unsigned)                                                                              \
  EVENT(EV_SSI_CERT_VALIDATION_DISABLED, 169, 4411,                                                       \
        "Server certificate validation is turned off (ValidateCerts)")
KRV_DECLARE_EVENTS(kKeychainCertEvents, KRV_KEYCHAIN_CERT_EVENTS)

}  // namespace krv::keychain_events
