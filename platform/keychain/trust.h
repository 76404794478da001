// Trust evaluation of certificate chains with OpenSSL's X509_verify_cert, for
// both keychains. Owned by the keychain layer.
//
// The system anchors are OpenSSL's default locations (the distribution's CA
// bundle), a CA file or folder of their own ($KRV_TRUST_ANCHORS names one for
// the process keychain), or a list of certificates held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace krv::platform {

struct TrustAnchorSource {
  // A CA bundle file or a hashed CA folder; empty: OpenSSL's default locations.
  std::string location;
  // When set, these certificates are the anchors and `location` is not read.
  bool inMemory = false;
  std::vector<CertificateDer> certificates;

  // $KRV_TRUST_ANCHORS when set, else OpenSSL's default locations.
  static TrustAnchorSource fromEnvironment();
  static TrustAnchorSource fromCertificates(std::vector<CertificateDer> certificates);
};

// Evaluates the chain (leaf first) at `unixSeconds` against `anchors` when
// given (and then only against them), else against `system`. No purpose or
// host-name rule applies (the basic X.509 policy). See Keychain::evaluateTrust.
KeychainStatus verifyCertificateChain(const std::vector<CertificateDer>& chain,
                                      const std::vector<CertificateDer>* anchors, const TrustAnchorSource& system,
                                      int64_t unixSeconds, std::string* error);

}  // namespace krv::platform
