#include "security/session/cipher_suites.h"

#include "crypto/crypto_provider.h"
#include "crypto/random.h"
#include "security/session/crypto_events.h"

namespace {

struct CipherSuiteRow {
  uint8_t keyAgreementClass;
  uint8_t implementation;
  uint8_t mode;
};

constexpr CipherSuiteRow kCipherSuites[28] = {
    {1, 1, 1}, {1, 2, 1}, {2, 1, 2}, {2, 2, 3}, {1, 3, 1}, {2, 3, 3}, {1, 4, 1}, {2, 4, 3}, {2, 4, 2}, {1, 4, 1},
    {2, 4, 3}, {2, 4, 2}, {1, 5, 1}, {2, 5, 3}, {2, 5, 2}, {1, 2, 3}, {1, 4, 3}, {1, 4, 3}, {1, 5, 3}, {1, 7, 1},
    {1, 7, 3}, {2, 7, 3}, {2, 7, 2}, {1, 8, 1}, {1, 8, 3}, {2, 8, 3}, {2, 8, 2}, {2, 2, 2},
};

const CipherSuiteRow* suiteRow(uint32_t suite) {
  return suite >= 1 && suite <= 28 ? &kCipherSuites[suite - 1] : nullptr;
}

void reportRandomFailure(Status status, uint32_t length, bool critical) {
  using namespace krv::ssi;
  if (critical) {
    krv::evt::report(EV_SSI_SECURITY_RAND_ERR, kEvtLevelError, status, length);
  } else {
    krv::evt::report(EV_SSI_SECURITY_RAND_BYTES, kEvtLevelWarning, status, length);
  }
}

}  // namespace

uint32_t authSuiteKeyAgreementClass(uint32_t suite) {
  const CipherSuiteRow* row = suiteRow(suite);
  return row ? row->keyAgreementClass : 0;
}

uint32_t authSuiteCipherId(uint32_t suite) {
  const CipherSuiteRow* row = suiteRow(suite);
  return row ? row->implementation : 0;
}

uint32_t authSuiteCipherModeId(uint32_t suite) {
  const CipherSuiteRow* row = suiteRow(suite);
  return row ? row->mode : 0;
}

uint32_t authKeyAgreementClassMsgId(uint32_t keyAgreementClass) {
  return keyAgreementClass == 1 ? 3121 : keyAgreementClass == 2 ? 3122 : 3120;
}

uint32_t authCipherMsgId(uint32_t implementation) {
  static constexpr uint32_t kIds[9] = {3151, 3152, 3153, 3154, 3156, 3155, 3157, 3158, 3159};
  return implementation <= 8 ? kIds[implementation] : 3150;
}

uint32_t authCipherModeMsgId(uint32_t mode) { return mode <= 3 ? 3110 + mode : 3110; }

uint32_t cryptoProviderCode(uint32_t implementation) {
  switch (implementation) {
    case 2:
    case 4:
    case 5:
    case 7:
      return implementation;
    default:
      return 0;
  }
}

Status cryptoSelectImplementation(uint32_t implementation) {
  krv::evt::report(krv::ssi::EV_SSI_SECURITY_RAND_LIBRARY, kEvtLevelDebug, implementation,
                   authCipherName(implementation));
  const uint32_t code = cryptoProviderCode(implementation);
  const uint32_t resolved = cryptoProviderResolve(code);
  // A refused code is never stored: it would make every later request with
  // the default provider fail, the settings encryption's included.
  if (resolved == kCryptoProviderCoreCrypto) cryptoProviderSetDefault(code);
  return resolved == code ? kStatusSuccess : kStatusFail;
}

Status cryptoStart() {
  cryptoSetRandomFailureReporter(reportRandomFailure);
  return cryptoProviderStart();
}

void cryptoInitialize() {}

const char* authCipherName(uint32_t implementation) {
  switch (implementation) {
    case 1:
      return "F-Secure";
    case 2:
      return "CNG";
    case 4:
      return "CoreCrypto";
    case 5:
      return "OpenSSL";
    case 7:
      return "Conscrypt";
    default:
      return "Not Changed";
  }
}

const char* authSuiteBModeName(uint32_t mode) {
  static constexpr const char* kNames[] = {"Undefined", "No CNSA/Suite B", "Prefer CNSA/Suite B",
                                           "Require CNSA/Suite B"};
  return mode < 4 ? kNames[mode] : "Invalid";
}

const char* authDataEncryptionName(uint32_t choice) {
  static constexpr const char* kNames[] = {"None", "AES 128", "AES 192", "AES 256", "Same as QOR"};
  return choice < 5 ? kNames[choice] : "Unknown";
}

const char* authKeyAgreementName(uint32_t keyAgreement) {
  static constexpr const char* kNames[] = {"Modp Diffie-Hellman (deprecated)", "CNG P256", "CNG P384", "CNG P521",
                                           "ECDH P256", "ECDH P384", "ECDH P521"};
  return keyAgreement >= 2 && keyAgreement <= 8 ? kNames[keyAgreement - 2] : "Invalid";
}
