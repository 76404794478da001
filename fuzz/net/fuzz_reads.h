// Reads every byte of a view handed out by the code under test, so that
// AddressSanitizer checks that the view lies inside the input.
#pragma once

#include <cstddef>
#include <cstdint>

inline void fuzzReadAll(const void* p, size_t n) {
  volatile uint8_t sink = 0;
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) sink = sink ^ b[i];
  (void)sink;
}
