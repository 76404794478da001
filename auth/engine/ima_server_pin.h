// The implicit-authentication server certificate pin: the client remembers
// the server certificate it has seen (its name in "IMAServerCertCN" of the
// current server, its SHA-512 in the pool of that name), refuses another
// certificate while the pin is in force, accepts one the server announced
// beforehand (the pending hashes), and renews the pin on every check that
// passes. The pin stops being enforced after setting 1217 days
// ("A_ZAN_IMAServerCertPinDuration", default 90) since its renewal, or when
// "ValidateIMACert" (or its override) is not 1: by its age or by the
// administrator, never because someone presented another certificate. No
// flag-day clock runs ("IMAServerCertFlagstamp" is neither written nor read,
// and setting 1218 "A_ZAN_IMAFlagDayDuration" shortens nothing): a clock
// that the first refused certificate started would let anyone who tried
// once wait it out and have the next check pin whatever they present. A
// renewal still deletes a flagstamp an older client left.
//
// Runs on the "auth" thread. Times come from the process clock.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"

class BndCtx;

inline constexpr char kImaServerCertHashValue[] = "IMAServerCertHash";
inline constexpr char kImaServerCertPinstampValue[] = "IMAServerCertPinstamp";
inline constexpr char kImaServerCertFlagstampValue[] = "IMAServerCertFlagstamp";
inline constexpr char kImaPendingServerCertHashValue[] = "IMAPendingServerCertHash";
inline constexpr char kImaPendingServerCertDupHashValue[] = "IMAPendingServerCertDupHash";
inline constexpr char kImaValidateValue[] = "ValidateIMACert";
inline constexpr char kImaValidateOverrideValue[] = "ValidateIMACertOverride";

// Whether a pin is in force for the pinned name (see above). A query only:
// it writes nothing, so asking (NegotiateAuth does for every hello refusal,
// the certificate check for every changed certificate) changes no answer.
// `validationOff` (optional) tells whether the settings made the answer no.
bool imaServerCertPinInForce(bool* validationOff = nullptr);

// The pin check of a verified server certificate named `name` (the
// certificate is attribute 57 of the challenge kept in the binding). True
// to go on; false with the binding's error recorded (15/538, 15/545,
// 15/555, or 157 with 0x80070005, flag 1, origin 646).
bool imaCheckServerCertificate(BndCtx& context, const std::u16string& name);

// Moves "IMAClientCert" (and its timestamp) from the pool of one name to
// that of another and deletes the old pool's client entries; true when the
// certificate was written.
bool imaMoveClientCert(const std::string& oldName, const std::string& newName);

// Stores the SHA-512 and SHA-384 of the server's announced next certificate
// in the pinned name's pool: 0, or the origin of the failure (1521 / 1532 a
// digest, 1540 no pool).
uint32_t imaStorePendingServerHashes(const uint8_t* certificate, uint32_t length);

// The 48-byte "IMAPendingServerCertDupHash" equals `hash` (constant time).
bool imaPendingDupHashEquals(const uint8_t* hash, uint32_t length);
