#include "crypto/crypto_provider.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/sysinfo/system_info.h"

namespace {

std::atomic<uint32_t> g_defaultProvider{kCryptoProviderDefault};
std::atomic<bool> g_providerStarted{false};

uint32_t effectiveProvider(uint32_t code) {
  return code != kCryptoProviderDefault ? code : g_defaultProvider.load(std::memory_order_relaxed);
}

}  // namespace

Status cryptoProviderStart() {
  g_providerStarted.store(true, std::memory_order_relaxed);
  return kStatusSuccess;
}

bool cryptoProviderServes(uint32_t code) {
  const uint32_t e = effectiveProvider(code);
  return e == kCryptoProviderDefault || e == kCryptoProviderCoreCrypto;
}

bool cryptoProviderIsAvailable(uint32_t code) {
  return g_providerStarted.load(std::memory_order_relaxed) && cryptoProviderServes(code);
}

uint32_t cryptoProviderResolve(uint32_t code) {
  const uint32_t e = effectiveProvider(code);
  switch (e) {
    case kCryptoProviderDefault:
    case kCryptoProviderCoreCrypto:
      return kCryptoProviderCoreCrypto;
    case 2:
    case 5:
    case 7:
      return kCryptoProviderDefault;
    default:
      return e;
  }
}

uint32_t cryptoProviderSetDefault(uint32_t code) {
  g_defaultProvider.store(code, std::memory_order_relaxed);
  return cryptoProviderResolve(code);
}

uint32_t cryptoProviderGetDefault() { return g_defaultProvider.load(std::memory_order_relaxed); }

Status cryptoProviderVersionText(char* buffer, uint32_t size, uint32_t code) {
  if (!buffer || size == 0) return kStatusInvalidArg;
  if (!cryptoProviderServes(code)) return kStatusFail;
  const krv::platform::OsVersion version =
      krv::platform::processSystemInfo()->osVersion().value_or(krv::platform::OsVersion{});
  std::snprintf(buffer, size, "%u.%u", version.major, version.minor);
  return kStatusSuccess;
}

Status cryptoProviderRandom(void* buffer, uint32_t length, uint32_t code) {
  if (!cryptoProviderServes(code)) return kStatusFail;
  if (length == 0) return kStatusSuccess;
  if (!buffer) return kStatusFail;
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = ::getrandom(p + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kStatusFail;
    }
    done += static_cast<uint32_t>(n);
  }
  return kStatusSuccess;
}

Status cryptoProviderScrub(void* buffer, uint32_t length, bool zeroAfter, uint32_t code) {
  if (length == 0) return cryptoProviderServes(code) ? kStatusSuccess : kStatusFail;
  if (!buffer) return kStatusInvalidArg;
  const Status status = cryptoProviderRandom(buffer, length, code);
  if (failed(status) || zeroAfter) OPENSSL_cleanse(buffer, length);
  return status;
}
