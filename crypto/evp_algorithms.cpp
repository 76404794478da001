#include "crypto/evp_algorithms.h"

#include <mutex>

namespace Crypto::Provider::CoreCrypto {

namespace {

struct FetchedAlgorithms {
  EVP_CIPHER* aes[3][3] = {};  // [mode - 1][keySizeCode - 1]
  EVP_MD* digests[4] = {};
  EVP_MD* md5 = nullptr;
  EVP_MAC* hmac = nullptr;
};

const FetchedAlgorithms& fetchedAlgorithms() {
  static FetchedAlgorithms fetched;
  static std::once_flag once;
  std::call_once(once, [] {
    static const char* const kAesNames[3][3] = {
        {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
        {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"},
        {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"},
    };
    for (int m = 0; m < 3; ++m) {
      for (int k = 0; k < 3; ++k) fetched.aes[m][k] = EVP_CIPHER_fetch(nullptr, kAesNames[m][k], nullptr);
    }
    for (uint32_t id = 1; id <= 4; ++id) fetched.digests[id - 1] = EVP_MD_fetch(nullptr, evpDigestName(id), nullptr);
    fetched.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    fetched.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  });
  return fetched;
}

}  // namespace

const EVP_CIPHER* evpAes(uint32_t mode, uint32_t keySizeCode) {
  if (mode < 1 || mode > 3 || keySizeCode < 1 || keySizeCode > 3) return nullptr;
  return fetchedAlgorithms().aes[mode - 1][keySizeCode - 1];
}

const char* evpDigestName(uint32_t algorithm) {
  switch (algorithm) {
    case 1:
      return "SHA1";
    case 2:
      return "SHA256";
    case 3:
      return "SHA384";
    case 4:
      return "SHA512";
    default:
      return nullptr;
  }
}

const EVP_MD* evpDigest(uint32_t algorithm) {
  if (algorithm < 1 || algorithm > 4) return nullptr;
  return fetchedAlgorithms().digests[algorithm - 1];
}

const EVP_MD* evpMd5() { return fetchedAlgorithms().md5; }

EVP_MAC* evpHmac() { return fetchedAlgorithms().hmac; }

}  // namespace Crypto::Provider::CoreCrypto
