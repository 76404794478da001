#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

Status cryptoRandomFill(void* buffer, uint32_t length, bool critical) {
  (void)critical;
  if (!buffer && length > 0) return kStatusInvalidArg;
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = ::getrandom(p + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(buffer, 0, length);
      return kStatusFail;
    }
    done += static_cast<uint32_t>(n);
  }
  return kStatusSuccess;
}
