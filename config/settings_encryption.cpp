#include "config/settings_encryption.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "crypto/aes_cipher.h"
#include "crypto/random.h"
#include "core/clock.h"
#include "config/shared_keychain_dictionary.h"

namespace krv {

namespace {

// The canary's plaintext: 14 UTF-16 characters, stored without terminator.
constexpr char16_t kCanaryText[] = u"KrvSettingsOK!";
constexpr uint32_t kCanaryUnits = 14;
static_assert(sizeof(kCanaryText) / sizeof(char16_t) == kCanaryUnits + 1);

// A key copy that is wiped whatever path leaves the scope.
struct KeyCopy {
  uint8_t bytes[kSettingsKeyLength] = {};
  ~KeyCopy() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Waits on the process clock, so that tests can run it in virtual time.
void pause(uint32_t milliseconds) {
  Clock& clock = processClock();
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mu);
  const uint64_t deadline = clock.monotonicNs() + uint64_t{milliseconds} * 1'000'000u;
  while (clock.monotonicNs() < deadline) clock.waitUntil(lock, never, deadline);
}

bool validMode(uint32_t mode) { return mode == kProtectCanary || mode == kProtectSetting; }

std::unique_ptr<Crypto::AESCipher> makeCipher(const uint8_t* key, const uint8_t* iv, uint32_t direction) {
  Crypto::AESCipher::Config config;
  std::memset(&config, 0, sizeof config);
  config.setKey(key, kSettingsKeyLength).setIV(iv, kSettingsIvLength);
  config.mode = Crypto::AESCipher::kModeCbc;
  return std::unique_ptr<Crypto::AESCipher>(Crypto::AESCipher::create(config, direction));
}

Status storeCanary() {
  return configSetEncryptedBinary(kCanaryText, kCanaryUnits * 2, kSettingsCanaryName, nullptr, ConfigScope::Global,
                                  kProtectCanary);
}

}  // namespace

Status configReadEncryptionKey(uint8_t key[kSettingsKeyLength]) {
  KeychainErrorText error;
  std::optional<platform::PlistValue> value = sharedKeychainGetValue(kKeychainSettingsEncryptionKey, &error);
  Status result = kStatusSuccess;
  if (error) {
    result = kStatusFail;
  } else if (!value) {
    result = kStatusNotFound;
  } else {
    // The value's data is a wiped buffer.
    const auto* data = value->as<platform::PlistValue::Data>();
    if (!data || data->size() != kSettingsKeyLength) {
      result = kStatusFail;
    } else {
      std::memcpy(key, data->data(), kSettingsKeyLength);
    }
  }
  return result;
}

namespace {

// A new random key of `length` bytes, stored over any key (replace) or only
// where none is stored; 0 also when a key was there and is kept.
Status storeNewEncryptionKey(uint32_t length, bool replace) {
  platform::PlistValue value{platform::PlistValue::Data(length)};
  auto* data = value.as<platform::PlistValue::Data>();
  if (failed(cryptoRandomFill(data->data(), length, true))) return kStatusFail;
  KeychainErrorText error;
  if (replace) {
    sharedKeychainSetValue(kKeychainSettingsEncryptionKey, &value, &error);
  } else {
    sharedKeychainAddValue(kKeychainSettingsEncryptionKey, value, &error);
  }
  return error ? kStatusFail : kStatusSuccess;
}

}  // namespace

Status configCreateEncryptionKey(uint32_t length) { return storeNewEncryptionKey(length, true); }

Status configEnsureEncryptionKey(uint32_t attempts, uint32_t pauseMs) {
  Status last = kStatusFail;
  for (uint32_t i = 0; i < attempts; ++i) {
    KeyCopy key;
    last = configReadEncryptionKey(key.bytes);
    if (succeeded(last)) return kStatusSuccess;
    if (i + 1 < attempts && pauseMs > 0) pause(pauseMs);
  }
  if (last != kStatusNotFound) return last;
  // Another caller (another process too) may create it since the read: the
  // key is only added where none is stored, so theirs stays.
  return storeNewEncryptionKey(kSettingsKeyLength, false);
}

Status configSetEncryptedBinary(const void* bytes, uint32_t length, const char* valueName, const char* subkey,
                                ConfigScope scope, uint32_t mode) {
  if (!validMode(mode) || (!bytes && length > 0) || length > UINT32_MAX - 48) return kStatusFail;
  // Readers refuse an odd plaintext length (its odd pad would pass as the
  // garbage of a lost key far too often), so such a value could be stored but
  // never read back: refuse it here instead.
  if (length % 2 != 0) return kStatusInvalidArg;
  uint8_t iv[kSettingsIvLength];
  if (failed(cryptoRandomFill(iv, sizeof iv, true))) return kStatusFail;
  KeyCopy key;
  if (failed(configReadEncryptionKey(key.bytes))) return kStatusFail;
  auto cipher = makeCipher(key.bytes, iv, Crypto::AESCipher::kEncrypt);
  if (!cipher) return kStatusFail;
  const uint32_t pad = 16 - length % 16;
  platform::WipedBytes buffer(encryptedValueSize(length));
  if (length > 0) std::memcpy(buffer.data() + kSettingsIvLength, bytes, length);
  std::memset(buffer.data() + kSettingsIvLength + length, static_cast<int>(pad), pad);
  if (failed(cipher->process(buffer.data() + kSettingsIvLength, length + pad))) return kStatusFail;
  std::memcpy(buffer.data(), iv, kSettingsIvLength);
  return configSetBinary(buffer.data(), static_cast<uint32_t>(buffer.size()), valueName, subkey, scope);
}

Status configGetEncryptedBinary(void* buffer, uint32_t* size, const char* valueName, const char* subkey,
                                ConfigScope scope, uint32_t mode) {
  if (!validMode(mode) || !size) return kStatusFail;
  const uint32_t capacity = *size;
  uint32_t stored = 0;
  const Status query = configGetBinary(nullptr, &stored, valueName, subkey, scope);
  if (failed(query)) return query;
  if (stored == 0) {
    *size = 0;
    return query;
  }
  platform::WipedBytes value(stored);
  uint32_t got = stored;
  if (failed(configGetBinary(value.data(), &got, valueName, subkey, scope)) || got != stored || stored < 32 ||
      stored % 16 != 0) {
    return kStatusDecryptFailed;
  }
  KeyCopy key;
  if (failed(configReadEncryptionKey(key.bytes))) return kStatusDecryptFailed;
  auto cipher = makeCipher(key.bytes, value.data(), Crypto::AESCipher::kDecrypt);
  if (!cipher) return kStatusDecryptFailed;
  uint8_t* body = value.data() + kSettingsIvLength;
  const uint32_t bodyLength = stored - kSettingsIvLength;
  if (failed(cipher->process(body, bodyLength))) return kStatusDecryptFailed;
  const uint8_t pad = body[bodyLength - 1];
  if (pad < 1 || pad > 16 || pad % 2 != 0) return kStatusDecryptFailed;
  // Every pad byte must hold the pad length: a value whose padding was altered
  // is refused rather than returned with a wrong length.
  for (uint32_t i = bodyLength - pad; i < bodyLength; ++i) {
    if (body[i] != pad) return kStatusDecryptFailed;
  }
  const uint32_t plainLength = bodyLength - pad;
  *size = plainLength;
  if (plainLength > capacity || (!buffer && plainLength > 0)) return kStatusMoreData;
  if (plainLength > 0) std::memcpy(buffer, body, plainLength);
  return kStatusSuccess;
}

Status configSetSecret(const char16_t* text, uint32_t length, const char* valueName, const char* subkey,
                       ConfigScope scope, uint32_t mode) {
  if (length > UINT32_MAX / 2) return kStatusFail;
  return configSetEncryptedBinary(text, length * 2, valueName, subkey, scope, mode);
}

Status configGetSecret(char16_t* buffer, uint32_t* count, const char* valueName, const char* subkey,
                       ConfigScope scope, uint32_t mode) {
  if (!count) return kStatusFail;
  const uint32_t capacity = *count;
  uint32_t bytes = capacity == 0 ? 0 : (capacity - 1) * 2;
  const Status result = configGetEncryptedBinary(buffer, &bytes, valueName, subkey, scope, mode);
  *count = bytes == 0 ? 0 : bytes / 2 + 1;
  // The terminator follows the text, an empty one included.
  if (result == kStatusSuccess && buffer && capacity > 0) buffer[bytes / 2] = 0;
  return result;
}

Status configGetSecretAlloc(SecureWideString& out, const char* valueName, const char* subkey, ConfigScope scope,
                            uint32_t mode) {
  out.clear();
  uint32_t count = 0;
  const Status query = configGetSecret(nullptr, &count, valueName, subkey, scope, mode);
  if (query == kStatusSuccess) return kStatusSuccess;  // an empty text
  if (query != kStatusMoreData) return query;
  SecureWideString text;
  if (!text.resize(count)) return kStatusNoMemory;
  uint32_t capacity = count;
  const Status read = configGetSecret(text.data(), &capacity, valueName, subkey, scope, mode);
  if (failed(read)) return read;
  text.truncate(capacity - 1);
  out = std::move(text);
  return kStatusSuccess;
}

Status configGetEncryptedUtf8(SecureString& out, const char* valueName, const char* subkey, ConfigScope scope,
                              uint32_t mode) {
  SecureWideString wide;
  const Status read = configGetSecretAlloc(wide, valueName, subkey, scope, mode);
  return failed(read) ? read : configMoveToUtf8(wide, out);
}

Status configSetEncryptedUtf8(const char* utf8, uint32_t byteLength, const char* valueName, const char* subkey,
                              ConfigScope scope, uint32_t mode) {
  Status status = kStatusSuccess;
  const SecureWideString wide = secureWideStringFromUtf8(utf8, byteLength, &status);
  if (failed(status)) return status;
  return configSetSecret(wide.data(), static_cast<uint32_t>(wide.size()), valueName, subkey, scope, mode);
}

Status configVerifyEncryptionKey() {
  KeyCopy key;
  if (failed(configReadEncryptionKey(key.bytes))) return kStatusSuccess;
  uint32_t count = 0;
  Status result = kStatusSuccess;
  const Status query = configGetSecret(nullptr, &count, kSettingsCanaryName, nullptr, ConfigScope::Global,
                                       kProtectCanary);
  if (query == kStatusDecryptFailed) {
    result = kStatusCheckFailed;
  } else if (query == kStatusMoreData) {
    char16_t text[kCanaryUnits + 1] = {};
    count = kCanaryUnits + 1;
    const Status read = configGetSecret(text, &count, kSettingsCanaryName, nullptr, ConfigScope::Global,
                                        kProtectCanary);
    const bool match = succeeded(read) && count == kCanaryUnits + 1 &&
                       std::memcmp(text, kCanaryText, kCanaryUnits * 2) == 0;
    result = match ? kStatusSuccess : kStatusCheckFailed;
  }
  storeCanary();
  return result;
}

Status configRegenerateEncryptionKey() {
  const Status write = configSetEncryptedBinary(nullptr, 0, kSettingsCanaryName, nullptr, ConfigScope::Global,
                                                kProtectCanary);
  const Status created = configCreateEncryptionKey(kSettingsKeyLength);
  return failed(created) ? created : write;
}

}  // namespace krv
