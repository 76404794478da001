// Events of the keychain certificates module (category 169). Reporting is
// connected to the event log when that lands on this branch; until then the
// calls compile to nothing.
#pragma once

#include <cstdint>

namespace krv {

constexpr uint32_t kEvtLevelError = 1;
constexpr uint32_t kEvtLevelWarning = 2;
constexpr uint32_t kEvtLevelInfo = 4;
constexpr uint32_t kEvtLevelDebug = 8;

struct KeychainEvent {
  uint32_t category;
  uint32_t id;
};

constexpr KeychainEvent kCertGeneral{169, 36535};
constexpr KeychainEvent kCertAltName{169, 4377};
constexpr KeychainEvent kCertAltNameMatch{169, 4378};
constexpr KeychainEvent kCertCommonName{169, 4379};
constexpr KeychainEvent kCertCommonNameMatch{169, 4380};
constexpr KeychainEvent kCertAnchor{169, 4407};
constexpr KeychainEvent kCertProperty{169, 4408};
constexpr KeychainEvent kCertTrustResult{169, 4409};
constexpr KeychainEvent kCertCustomAnchors{169, 4410};
constexpr KeychainEvent kCertValidationOff{169, 4411};

template <class... Ts>
void reportEvent(const KeychainEvent&, uint32_t, const Ts&...) {}
inline bool eventEnabled(const KeychainEvent&, uint32_t) { return false; }

}  // namespace krv
