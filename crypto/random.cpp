#include "crypto/random.h"

#include <openssl/crypto.h>

#include <atomic>

#include "crypto/crypto_provider.h"

namespace {

std::atomic<CryptoRandomFailureReporter> g_randomFailureReporter{nullptr};

}  // namespace

void cryptoSetRandomFailureReporter(CryptoRandomFailureReporter reporter) {
  g_randomFailureReporter.store(reporter, std::memory_order_release);
}

Status cryptoRandomFill(void* buffer, uint32_t length, bool critical) {
  if (!buffer && length > 0) return kStatusInvalidArg;
  const Status status = cryptoProviderRandom(buffer, length, kCryptoProviderDefault);
  if (failed(status)) {
    if (length > 0) OPENSSL_cleanse(buffer, length);
    if (CryptoRandomFailureReporter report = g_randomFailureReporter.load(std::memory_order_acquire)) {
      report(status, length, critical);
    }
  }
  return status;
}

Status cryptoScrub(void* buffer, uint32_t length, bool zeroAfter) {
  return cryptoProviderScrub(buffer, length, zeroAfter, kCryptoProviderDefault);
}
