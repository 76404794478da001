// The crypto layer's provider selection and its process-wide free functions.
//
// Every cipher, digest, MAC, key agreement, random fill and scrub of session
// security names a provider code; 0 stands for the process-wide default. The
// one provider the client carries is the platform provider (code 4, served by
// OpenSSL here). A request is served exactly when its effective code (the
// argument, or the default when the argument is 0) is 0 or 4; the
// authentication engine sets the default from the implementation it
// negotiated with the server (cryptoSelectImplementation).
//
// The default code and the started flag are atomics: the authentication
// thread writes them, every factory reads them.
#pragma once

#include <cstdint>

#include "core/status.h"

constexpr uint32_t kCryptoProviderDefault = 0;
constexpr uint32_t kCryptoProviderCoreCrypto = 4;

// Sets the started flag (set once, never cleared); returns 0.
Status cryptoProviderStart();
// True when the started flag is set and the effective code is served.
bool cryptoProviderIsAvailable(uint32_t code);
// Whether a request with this code is served (effective code 0 or 4).
bool cryptoProviderServes(uint32_t code);
// The code the layer really uses for a request with this code: 4 for an
// effective 0 or 4, 0 (none) for 2, 5 and 7, the code itself otherwise.
uint32_t cryptoProviderResolve(uint32_t code);
// Stores `code` as the default and returns cryptoProviderResolve(code).
uint32_t cryptoProviderSetDefault(uint32_t code);
uint32_t cryptoProviderGetDefault();

// "major.minor" of the operating system, cut to `size` (always terminated).
// 0x80000000 when the provider is refused or the version cannot be read;
// 0x80000006 for no buffer.
Status cryptoProviderVersionText(char* buffer, uint32_t size, uint32_t code);
// Random bytes from the operating system's generator; length 0 returns 0.
// 0x80000000 when refused or when the generator fails.
Status cryptoProviderRandom(void* buffer, uint32_t length, uint32_t code);
// Overwrites the buffer with random bytes, and with zeros as well when the
// provider is refused, the random overwrite fails or `zeroAfter` is set.
// Returns the status of the random overwrite (0x80000000 when refused).
Status cryptoProviderScrub(void* buffer, uint32_t length, bool zeroAfter, uint32_t code);
