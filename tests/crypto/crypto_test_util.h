// Small helpers of the session-security tests: hex text to bytes and back,
// and a guard that puts the crypto layer's default provider back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto_provider.h"
#include "tests/fixtures/hex_bytes.h"

namespace krv::crypto_test {

using krv::testing::hexBytes;
using krv::testing::toHex;

inline std::vector<uint8_t> textBytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Restores the default provider code 0 when it goes.
struct DefaultProviderGuard {
  DefaultProviderGuard() = default;
  DefaultProviderGuard(const DefaultProviderGuard&) = delete;
  DefaultProviderGuard& operator=(const DefaultProviderGuard&) = delete;
  ~DefaultProviderGuard() { cryptoProviderSetDefault(kCryptoProviderDefault); }
};

}  // namespace krv::crypto_test
