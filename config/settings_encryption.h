// Settings encryption: sensitive values of the configuration store are
// stored as binary values holding a random 16-byte IV followed by AES-256-CBC
// ciphertext of the plaintext and 1 to 16 pad bytes (each holding the pad
// length). The 32-byte key lives in the shared keychain dictionary as
// "KRVSettingsEncryptionKey" and never enters the store; every operation
// fetches it anew and wipes its copy. The canary "CryptoRegen" of the global
// scope tells when the key no longer matches the stored values.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "config/config_store.h"

namespace krv {

inline constexpr uint32_t kSettingsKeyLength = 32;
inline constexpr uint32_t kSettingsIvLength = 16;
inline constexpr char kSettingsCanaryName[] = "CryptoRegen";
// Protection modes: the canary uses 1, everything else 2.
inline constexpr uint32_t kProtectCanary = 1;
inline constexpr uint32_t kProtectSetting = 2;

// Stored size of an encrypted value of `plaintextLength` bytes.
constexpr uint32_t encryptedValueSize(uint32_t plaintextLength) {
  return kSettingsIvLength + plaintextLength + (16 - plaintextLength % 16);
}

// --- key --------------------------------------------------------------------------
// 0 and the key; kStatusNotFound when the keychain holds no dictionary or no
// key; kStatusFail when the keychain cannot be read (a transient failure that
// must not lead to a new key) or the stored key is not 32 bytes of data.
Status configReadEncryptionKey(uint8_t key[kSettingsKeyLength]);
// Stores `length` random bytes as the key; kStatusFail when the random source
// or the keychain fails.
Status configCreateEncryptionKey(uint32_t length);
// Reads the key, up to `attempts` times with `pauseMs` between failed reads,
// and creates a new one only when the key is absent. Any other read failure is
// returned (the caller tries again later): replacing a key that exists would
// make every encrypted setting unreadable. The new key is added inside the
// keychain's locked change only when still absent there, so of two first
// calls at once the second keeps the first one's key.
Status configEnsureEncryptionKey(uint32_t attempts = 3, uint32_t pauseMs = 100);
// The canary check: 0, or kStatusCheckFailed when the stored canary does not
// decrypt to the canary text. Rewrites the canary under the current key.
Status configVerifyEncryptionKey();
// Writes an empty canary under the current key, then creates a new key.
Status configRegenerateEncryptionKey();

// --- encrypted values --------------------------------------------------------------
// The plaintext is UTF-16 text or a record that begins with it: an odd
// `length` is refused with kStatusInvalidArg and nothing is written.
Status configSetEncryptedBinary(const void* bytes, uint32_t length, const char* valueName, const char* subkey,
                                ConfigScope scope, uint32_t mode);
// `size` in: the capacity; out: the plaintext length. A null buffer with
// capacity 0 is a size query (kStatusMoreData, or 0 for an empty value).
// kStatusDecryptFailed for a malformed or undecryptable value or no key.
Status configGetEncryptedBinary(void* buffer, uint32_t* size, const char* valueName, const char* subkey,
                                ConfigScope scope, uint32_t mode);
// UTF-16 text of `length` units, stored without a terminator.
Status configSetSecret(const char16_t* text, uint32_t length, const char* valueName, const char* subkey,
                       ConfigScope scope, uint32_t mode);
// `count` in: capacity in units including the terminator; out: text length
// plus one (0 for an empty text).
Status configGetSecret(char16_t* buffer, uint32_t* count, const char* valueName, const char* subkey,
                       ConfigScope scope, uint32_t mode);

// The decrypted text sized to itself; left empty on any failure
// (kStatusNoMemory when the string cannot grow).
Status configGetSecretAlloc(SecureWideString& out, const char* valueName, const char* subkey, ConfigScope scope,
                            uint32_t mode);
Status configGetEncryptedUtf8(SecureString& out, const char* valueName, const char* subkey, ConfigScope scope,
                              uint32_t mode);
// Stores the UTF-8 text as encrypted UTF-16 (no terminator).
Status configSetEncryptedUtf8(const char* utf8, uint32_t byteLength, const char* valueName, const char* subkey,
                              ConfigScope scope, uint32_t mode);

}  // namespace krv
