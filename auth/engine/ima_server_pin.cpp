#include "auth/engine/ima_server_pin.h"

#include <openssl/crypto.h>

#include <cstring>

#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/ima_events.h"
#include "crypto/digest.h"
#include "security/client_identity/ima_client_identity.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/settings_encryption.h"
#include "base/text/secure_string.h"

namespace ima_server_pin {

using krv::ConfigScope;
constexpr Status kPinChanged = makeStatus(0x80070005);

std::string pinnedName() {
  SecureWideString wide;
  if (krv::configGetWideStringAlloc(wide, kImaServerCertCnValue, nullptr, ConfigScope::ProfileCurrentSubkey) !=
      kStatusSuccess)
    return {};
  Status s = kStatusSuccess;
  std::string name = utf16ToStdString(wide.data(), wide.size(), &s);
  return s == kStatusSuccess ? name : std::string{};
}

bool readStamp(const std::string& pool, const char* value, int64_t* out) {
  uint32_t size = sizeof *out;
  return krv::configGetBinary(out, &size, value, pool.c_str(), ConfigScope::Global) == kStatusSuccess &&
         size == sizeof *out;
}

void writeStamp(const std::string& pool, const char* value, int64_t stamp) {
  krv::configSetBinary(&stamp, sizeof stamp, value, pool.c_str(), ConfigScope::Global);
}

uint32_t settingOr(uint32_t id, uint32_t fallback) {
  uint32_t v = fallback;
  if (krv::configGetDwordSetting(id, &v) != kStatusSuccess) v = fallback;
  return v;
}

// The stored value equals `bytes` (same length, constant-time compare).
bool storedEquals(const std::string& pool, const char* value, const uint8_t* bytes, uint32_t length) {
  uint8_t stored[64];
  uint32_t size = sizeof stored;
  if (krv::configGetBinary(stored, &size, value, pool.c_str(), ConfigScope::Global) != kStatusSuccess) return false;
  return size == length && CRYPTO_memcmp(stored, bytes, length) == 0;
}

// "ValidateIMACertOverride" when readable, else "ValidateIMACert" (1 when unreadable).
uint32_t validateSetting() {
  uint32_t v = 1;
  if (krv::configGetDword(&v, kImaValidateOverrideValue, nullptr, ConfigScope::ProfileSettings) == kStatusSuccess)
    return v;
  v = 1;
  if (krv::configGetDword(&v, kImaValidateValue, nullptr, ConfigScope::ProfileSettings) != kStatusSuccess) v = 1;
  return v;
}

}  // namespace ima_server_pin

using namespace ima_server_pin;

bool imaServerCertPinInForce(bool* validationOff) {
  if (validationOff) *validationOff = false;
  const std::string name = pinnedName();
  if (name.empty()) return false;
  const std::string pool = imaPoolPathForName(name);
  int64_t pinstamp = 0;
  const uint32_t pinDays = settingOr(1217, 90);
  if (!readStamp(pool, kImaServerCertPinstampValue, &pinstamp) ||
      imaNowSeconds() - pinstamp >= static_cast<int64_t>(pinDays) * 86400)
    return false;
  if (validateSetting() != 1) {
    if (validationOff) *validationOff = true;
    return false;
  }
  return true;
}

bool AuthValues::checkImaServerCertPin() { return imaServerCertPinInForce(); }

bool imaMoveClientCert(const std::string& oldName, const std::string& newName) {
  const std::string from = imaPoolPathForName(oldName), to = imaPoolPathForName(newName);
  if (from == to) return false;
  SecureWideString text;
  bool written = false;
  if (krv::configGetSecretAlloc(text, kImaClientCertValue, from.c_str(), ConfigScope::Global, 2) == kStatusSuccess &&
      !text.empty())
    written = krv::configSetSecret(text.data(), static_cast<uint32_t>(text.size()), kImaClientCertValue, to.c_str(),
                                   ConfigScope::Global, 2) == kStatusSuccess;
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
  int64_t stamp = 0;
  if (readStamp(from, kImaClientCertTimestampValue, &stamp)) writeStamp(to, kImaClientCertTimestampValue, stamp);
  for (const char* v : {kImaClientCertValue, kImaClientCertTimestampValue, kImaClientCertPendingValue})
    krv::configDeleteValue(v, from.c_str(), ConfigScope::Global);
  return written;
}

bool imaCheckServerCertificate(BndCtx& c, const std::u16string& name16) {
  AuthMsgAttrTable t;
  if (c.savedChallenge.size() < 10 ||
      authMsgParse(c.bindingIdValue, c.savedChallenge.data(), static_cast<uint32_t>(c.savedChallenge.size()), t,
                   false) != kStatusSuccess) {
    c.setErrorCode(15, 538);
    return false;
  }
  const uint8_t* a57 = authMsgFindAttribute(t, 57, 6);
  if (!a57) {
    c.setErrorCode(15, 545);
    return false;
  }
  const uint32_t certLength = authAttrLength(a57) - 6u;
  const uint32_t declared = static_cast<uint32_t>(a57[4] | (a57[5] << 8));
  const uint32_t length = declared <= certLength ? declared : certLength;
  uint8_t hash[64];
  if (Crypto::Digest::compute(Crypto::Digest::kSha512, a57 + 6, length, hash, sizeof hash, nullptr, 0) !=
      kStatusSuccess) {
    c.setErrorCode(15, 555);
    return false;
  }
  Status converted = kStatusSuccess;
  const std::string name = utf16ToStdString(name16.data(), name16.size(), &converted);
  std::string pinned = pinnedName();
  if (pinned.empty()) {
    pinned = name;
    krv::configSetWideString(name16.data(), static_cast<uint32_t>(name16.size()), kImaServerCertCnValue, nullptr,
                             ConfigScope::ProfileCurrentSubkey);
  }
  const std::string pool = imaPoolPathForName(pinned);
  bool renew = false;
  if (name == pinned) {
    uint8_t stored[64];
    uint32_t size = sizeof stored;
    const bool read =
        krv::configGetBinary(stored, &size, kImaServerCertHashValue, pool.c_str(), ConfigScope::Global) ==
        kStatusSuccess;
    renew = !read || size != sizeof hash || CRYPTO_memcmp(stored, hash, sizeof hash) == 0;
  }
  if (!renew && storedEquals(pool, kImaPendingServerCertHashValue, hash, sizeof hash)) {
    // The server announced this certificate: the announcement is used up,
    // and a new name takes the client certificate of the old one along.
    krv::configDeleteValue(kImaPendingServerCertHashValue, pool.c_str(), ConfigScope::Global);
    krv::configDeleteValue(kImaPendingServerCertDupHashValue, pool.c_str(), ConfigScope::Global);
    if (name != pinned) imaMoveClientCert(pinned, name);
    renew = true;
  }
  if (!renew) {
    bool validationOff = false;
    if (imaServerCertPinInForce(&validationOff)) {
      krv::evt::report(krv::auth::EV_SSI_IMA_CERT_CHANGED, kEvtLevelError, c.bindingIdValue);
      c.setError(157, kPinChanged, 0, 0, 1, 646);
      return false;
    }
    if (validationOff && !c.imaValidationWarned) {
      c.imaValidationWarned = 1;
      krv::evt::report(krv::auth::EV_SSI_IMA_VALIDATION_OFF, kEvtLevelWarning, c.bindingIdValue);
    }
  }
  // Renew under the name now pinned, so that the next check reads this pool.
  const std::string renewed = imaPoolPathForName(name);
  krv::configSetWideString(name16.data(), static_cast<uint32_t>(name16.size()), kImaServerCertCnValue, nullptr,
                           ConfigScope::ProfileCurrentSubkey);
  krv::configSetBinary(hash, sizeof hash, kImaServerCertHashValue, renewed.c_str(), ConfigScope::Global);
  writeStamp(renewed, kImaServerCertPinstampValue, imaNowSeconds());
  krv::configDeleteValue(kImaServerCertFlagstampValue, renewed.c_str(), ConfigScope::Global);
  krv::configSetDword(1, kImaValidateValue, nullptr, ConfigScope::ProfileSettings);
  return true;
}

uint32_t imaStorePendingServerHashes(const uint8_t* certificate, uint32_t length) {
  uint8_t sha512[64], sha384[48];
  if (Crypto::Digest::compute(Crypto::Digest::kSha512, certificate, length, sha512, sizeof sha512, nullptr, 0) !=
      kStatusSuccess)
    return 1521;
  if (Crypto::Digest::compute(Crypto::Digest::kSha384, certificate, length, sha384, sizeof sha384, nullptr, 0) !=
      kStatusSuccess)
    return 1532;
  char pool[kImaPoolPathSize];
  if (imaPoolPath(pool) != kStatusSuccess) return 1540;
  krv::configSetBinary(sha512, sizeof sha512, kImaPendingServerCertHashValue, pool, ConfigScope::Global);
  krv::configSetBinary(sha384, sizeof sha384, kImaPendingServerCertDupHashValue, pool, ConfigScope::Global);
  return 0;
}

bool imaPendingDupHashEquals(const uint8_t* hash, uint32_t length) {
  char pool[kImaPoolPathSize];
  if (length != 48 || imaPoolPath(pool) != kStatusSuccess) return false;
  return storedEquals(pool, kImaPendingServerCertDupHashValue, hash, length);
}
