// The EAP method module's strong random bytes: the OS device, an internal
// pool (stirred with HMAC-SHA1 output as it is drawn from) and OpenSSL's
// generator, XORed together, so each byte is as unpredictable as the best
// of the three. Process-wide, "eap r3" thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the buffer: the OS source's result (0, or -1 when the device did
// not deliver), or -1 at once when OpenSSL's generator fails. Callers refuse
// a -1.
int random_get_bytes(uint8_t* buffer, size_t length);
void random_mix_pool(const uint8_t* bytes, size_t length);

// Tests: the sources replaced (null: the real ones), the pool back to its
// start, and what was drawn.
struct EapRandomSources {
  int (*os)(uint8_t* buffer, size_t length) = nullptr;
  int (*crypto)(uint8_t* buffer, size_t length) = nullptr;
};
void eap_random_set_sources(const EapRandomSources& sources);
void eap_random_reset_pool();
struct EapRandomCounts {
  uint32_t extractions = 0;
  uint32_t cryptoRequests = 0;
};
EapRandomCounts eap_random_counts();
