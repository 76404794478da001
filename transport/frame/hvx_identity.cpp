#include "transport/frame/hvx_identity.h"

#include <cstring>

#include "transport/frame/hvx_frame.h"

namespace {

constexpr size_t kIdentityWordOffset = 16;
constexpr size_t kIdentityWordLength = 7;

bool identityHexOrZero(uint8_t c) {
  return c == 0 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool identityHasWord(const uint8_t* identity) {
  const void* word = identity + kIdentityWordOffset;
  return std::memcmp(word, "Catcher", kIdentityWordLength) == 0 ||
         std::memcmp(word, "Pitcher", kIdentityWordLength) == 0;
}

}  // namespace

bool hvxIdentityValid(const uint8_t* identity) {
  if (!identity || identity[kHvxIdentityLength - 1] != 0) return false;
  const bool word = identityHasWord(identity);
  for (size_t i = 0; i < kHvxIdentityLength - 1; ++i) {
    if (word && i >= kIdentityWordOffset && i < kIdentityWordOffset + kIdentityWordLength) continue;
    if (!identityHexOrZero(identity[i])) return false;
  }
  return true;
}

Status hvxCopyIdentity(uint8_t* destination, const uint8_t* source) {
  if (!destination || !source) return kStatusInvalidArg;
  std::memmove(destination, source, kHvxIdentityLength);
  for (size_t i = 0; i < kHvxIdentityLength; ++i) {
    if (destination[i] != 0) return kStatusSuccess;
  }
  return kStatusHvxIdentityNotSet;
}
