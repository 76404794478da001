// PKCS#12 import: decodes a PKCS#12 file with its passphrase into the items it
// holds, without storing anything. Owned by the keychain layer; the keychain
// helpers import files and then add the identity they want.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace krv::platform {

struct Pkcs12Item {
  // The certificate with its private key, when the file holds both.
  std::optional<KeychainIdentity> identity;
  // The other certificates of the file (issuers of the identity's certificate).
  std::vector<CertificateDer> chain;
};

// kKeychainSuccess with the file's items (none when it holds neither a key
// nor a certificate); kKeychainAuthFailed when the passphrase does not open
// the file (an empty passphrase also tries the absent one, as files made
// without a password use either); a file without a MAC is opened by its
// protected parts alone, and kKeychainAuthFailed says that they refuse the
// passphrase while the rest of the file reads; kKeychainDecodeError when the
// bytes are not a PKCS#12 file that can be read. `out` is only written on
// success.
KeychainStatus importPkcs12(std::span<const uint8_t> bytes, const std::string& passphrase,
                            std::vector<Pkcs12Item>* out);

}  // namespace krv::platform
