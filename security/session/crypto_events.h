// The events that session security reports (category 169, authentication).
// Owned by session security.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::ssi {

constexpr uint32_t kSsiEventCategory = 169;

#define KRV_SSI_CRYPTO_EVENTS(EVENT)                                                                              \
  EVENT(EV_SSI_LEAP_SIGN_KEY, 169, 4079, "Legacy signing keys replaced from the LEAP session key")                \
  EVENT(EV_SSI_CRYPTO_FAIL, 169, 4138, "%1$s failed: %2$s", ::krv::evt::Text, ::krv::evt::HexStatus)              \
  EVENT(EV_SSI_NIST_DERIVE_KEY, 169, 4139, "Session key derivation for binding %2$s: %1$s",                      \
        ::krv::evt::HexStatus, ::krv::evt::Unsigned)                                                              \
  EVENT(EV_SSI_MODULO, 169, 4147,                                                                                 \
        "Legacy session key derivation of binding %4$s: %1$s zero bytes after %2$s bytes, %3$s in all",           \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                   \
  EVENT(EV_SSI_EAP_KEY_ERROR, 169, 4157, "Legacy signing keys could not be derived from the EAP keys: %1$s",     \
        ::krv::evt::HexStatus)                                                                                    \
  EVENT(EV_SSI_EAP_SIGN_KEY, 169, 4158, "Legacy signing keys derived from the EAP keys")                          \
  EVENT(EV_SSI_SECURITY_RAND_BYTES, 169, 4167, "No random bytes could be had (%2$s bytes): %1$s",                \
        ::krv::evt::HexStatus, ::krv::evt::Unsigned)                                                              \
  EVENT(EV_SSI_SECURITY_RAND_ERR, 169, 4168, "No random bytes could be had for a key or nonce (%2$s bytes): %1$s", \
        ::krv::evt::HexStatus, ::krv::evt::Unsigned)                                                              \
  EVENT(EV_SSI_SECURITY_RAND_LIBRARY, 169, 4252, "Cryptographic implementation %1$s (%2$s) requested",           \
        ::krv::evt::Unsigned, ::krv::evt::Text)                                                                   \
  EVENT(EV_SSI_CTR_RTQORINIT_STATUS, 169, 4335, "Real-time protection (counter mode) set up: %1$s",              \
        ::krv::evt::HexStatus)                                                                                    \
  EVENT(EV_SSI_GCM_RTQORINIT_STATUS, 169, 4336, "Real-time protection (GCM) set up: %1$s", ::krv::evt::HexStatus) \
  EVENT(EV_SSI_RTQOR_NULL_CIPHER, 169, 4337,                                                                      \
        "Real-time frames are sent in clear with an unkeyed SHA-256 tag: the null cipher was negotiated")        \
  EVENT(EV_SSI_GCM_RTQORFINISHENCRYPT_STATUS, 169, 4338, "Real-time frame (GCM) could not be sealed: %1$s",     \
        ::krv::evt::HexStatus)
KRV_DECLARE_EVENTS(kSsiCryptoEvents, KRV_SSI_CRYPTO_EVENTS)

}  // namespace krv::ssi
