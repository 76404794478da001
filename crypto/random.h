// Random bytes for keys and IVs, from the operating system's random source.
// Owned by session security; the settings encryption draws its IVs and its
// settings key here.
#pragma once

#include <cstdint>

#include "runtime/core/status.h"

// Fills `length` bytes. Returns 0, or kStatusFail when the random source
// fails (the buffer is then zeroed). `critical` marks callers that cannot go
// on without the bytes.
Status cryptoRandomFill(void* buffer, uint32_t length, bool critical);
