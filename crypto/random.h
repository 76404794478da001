// Random bytes for keys, nonces and IVs, and the erasure of secrets. Owned by
// session security; the settings encryption draws its IVs and its settings
// key here too. Any thread may call these.
#pragma once

#include <cstdint>

#include "core/status.h"

// Fills `length` bytes from the default provider's generator. Returns 0, or
// 0x80000000 when the provider is refused or the generator fails (the buffer
// is then zeroed and the failure reported: an error when `critical` marks a
// caller that cannot go on without the bytes, else a warning);
// 0x80000006 for no buffer.
Status cryptoRandomFill(void* buffer, uint32_t length, bool critical);

// Erases a buffer that held secrets: random bytes over it, then zeros as
// well when `zeroAfter` is set or no random bytes could be had. Returns the
// status of the random overwrite; the buffer is erased in every case.
Status cryptoScrub(void* buffer, uint32_t length, bool zeroAfter);

// Where a failed random fill is reported: status and length only, never the
// buffer. The session-security start installs the event-log reporter (the
// crypto library sits below the event log); null removes it.
using CryptoRandomFailureReporter = void (*)(Status status, uint32_t length, bool critical);
void cryptoSetRandomFailureReporter(CryptoRandomFailureReporter reporter);
