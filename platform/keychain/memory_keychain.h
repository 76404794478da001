// In-memory keychain for tests: the same answers as the file keychain, plus
// injected failures of reads and writes.
#pragma once

#include <map>
#include <mutex>
#include <tuple>

#include "platform/keychain/keychain.h"

namespace krv::platform {

class MemoryKeychain final : public Keychain {
 public:
  KeychainStatus copyGenericPassword(const GenericPasswordKey& key, GenericPasswordItem* out) override;
  KeychainStatus addGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                                    std::span<const uint8_t> data) override;
  KeychainStatus updateGenericPassword(const GenericPasswordKey& key, std::span<const uint8_t> data) override;
  KeychainStatus deleteGenericPassword(const GenericPasswordKey& key) override;
  KeychainStatus modifyGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibilityWhenAdded,
                                       const Change& change) override;

  // The next `count` reads (copies and the reads of read-modify-writes) fail
  // with `status`.
  void failReads(KeychainStatus status, int count);
  // Every write fails with `status` while it is non-zero.
  void failWrites(KeychainStatus status);
  // Number of successful writes so far.
  int writeCount();

 private:
  using Id = std::tuple<std::string, std::string, std::string>;
  static Id idOf(const GenericPasswordKey& key) { return {key.accessGroup, key.service, key.account}; }
  KeychainStatus readLocked(const GenericPasswordKey& key, GenericPasswordItem* out);

  std::mutex mu_;
  std::map<Id, GenericPasswordItem> items_;
  KeychainStatus readFailure_ = kKeychainSuccess;
  int readFailures_ = 0;
  KeychainStatus writeFailure_ = kKeychainSuccess;
  int writes_ = 0;
};

}  // namespace krv::platform
