// RSA keys for the implicit-authentication identity tests: three 2048-bit
// keys made once per test program and handed out in turn, so that
// successive identities differ without a key generation each.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>

namespace krv::testing {

inline EVP_PKEY* imaTestKey() {
  static const std::array<EVP_PKEY*, 3> keys = [] {
    std::array<EVP_PKEY*, 3> k{};
    for (auto& key : k) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    return k;
  }();
  static std::atomic<unsigned> next{0};
  return keys[next.fetch_add(1) % keys.size()];
}

}  // namespace krv::testing
