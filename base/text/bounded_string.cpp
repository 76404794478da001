#include "base/text/bounded_string.h"

namespace {

// Whole-source copy into `capacity` units (terminator included).
template <typename Unit>
Status copyBounded(Unit* destination, size_t capacity, const Unit* source) {
  size_t i = 0;
  for (; i + 1 < capacity && source[i] != 0; ++i) destination[i] = source[i];
  destination[i] = 0;
  return source[i] == 0 ? kStatusSuccess : kStatusSysTruncated;
}

// Copy of at most n characters into `capacity` units; a character that finds
// no room cuts the copy.
template <typename Unit>
Status copyBoundedN(Unit* destination, size_t capacity, const Unit* source, size_t n) {
  const size_t room = capacity - 1;
  size_t i = 0;
  for (; i < n && source[i] != 0; ++i) {
    if (i == room) {
      destination[i] = 0;
      return kStatusSysTruncated;
    }
    destination[i] = source[i];
  }
  destination[i] = 0;
  return kStatusSuccess;
}

template <typename Unit>
size_t boundedLength(const Unit* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

template <typename Unit>
size_t unboundedLength(const Unit* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Append of `sourceLength` units; the destination must be terminated within `capacity`.
template <typename Unit>
Status appendBounded(Unit* destination, size_t capacity, const Unit* source, size_t sourceLength) {
  const size_t d = boundedLength(destination, capacity);
  if (d >= capacity) return kStatusSysInvalidArg;
  const size_t room = capacity - (d + 1);
  const size_t take = sourceLength < room ? sourceLength : room;
  for (size_t i = 0; i < take; ++i) destination[d + i] = source[i];
  destination[d + take] = 0;
  return sourceLength > room ? kStatusSysTruncated : kStatusSuccess;
}

}  // namespace

Status palStrCopy(char* destination, size_t size, const char* source) {
  if (!destination || !source || size == 0) return kStatusSysInvalidArg;
  return copyBounded(destination, size, source);
}

Status palStrCopyN(char* destination, size_t size, const char* source, size_t n) {
  if (!destination || !source || size == 0) return kStatusSysInvalidArg;
  return copyBoundedN(destination, size, source, n);
}

Status palStrCat(char* destination, size_t size, const char* source) {
  if (!destination || !source || size == 0) return kStatusSysInvalidArg;
  return appendBounded(destination, size, source, unboundedLength(source));
}

Status palWcsCopy(char16_t* destination, size_t size, const char16_t* source) {
  if (!destination || !source || size == 0) return kStatusSysInvalidArg;
  return copyBounded(destination, size, source);
}

Status palWcsCopyBytes(char16_t* destination, size_t sizeBytes, const char16_t* source) {
  if (!destination || !source || sizeBytes < 2) return kStatusSysInvalidArg;
  return copyBounded(destination, sizeBytes / 2, source);
}

Status palWcsCopyN(char16_t* destination, size_t size, const char16_t* source, size_t n) {
  if (!destination || !source || size == 0) return kStatusSysInvalidArg;
  return copyBoundedN(destination, size, source, n);
}

Status palWcsCopyNBytes(char16_t* destination, size_t sizeBytes, const char16_t* source, size_t nBytes) {
  if (!destination || !source || sizeBytes < 2) return kStatusSysInvalidArg;
  return copyBoundedN(destination, sizeBytes / 2, source, nBytes / 2);
}

Status palWcsCat(char16_t* destination, size_t size, const char16_t* source) {
  if (!destination || !source || size == 0) return kStatusSysInvalidArg;
  return appendBounded(destination, size, source, unboundedLength(source));
}

Status palWcsCatN(char16_t* destination, size_t size, const char16_t* source, size_t n) {
  if (!destination || !source || size == 0 || n == 0) return kStatusSysInvalidArg;
  return appendBounded(destination, size, source, boundedLength(source, n));
}

char16_t palToLowerW(char16_t unit) {
  if ((unit >= 0x41 && unit <= 0x5A) || (unit >= 0xC0 && unit <= 0xDE)) return static_cast<char16_t>(unit + 0x20);
  return unit;
}

char16_t palToUpperW(char16_t unit) {
  if ((unit >= 0x61 && unit <= 0x7A) || (unit >= 0xE0 && unit <= 0xFE)) return static_cast<char16_t>(unit - 0x20);
  return unit;
}

void palStrLowerW(char16_t* string) {
  if (!string) return;
  for (; *string; ++string) *string = palToLowerW(*string);
}

void palStrUpperW(char16_t* string) {
  if (!string) return;
  for (; *string; ++string) *string = palToUpperW(*string);
}

namespace {

const char16_t kEmptyWide[1] = {0};

int compareIgnoringCase(const char16_t* a, const char16_t* b, size_t n) {
  if (!a) a = kEmptyWide;
  if (!b) b = kEmptyWide;
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = a[i];
    const char16_t y = b[i];
    if (x == 0) return y == 0 ? 0 : -1;
    if (y == 0) return 1;
    if (x < y) {
      if (palToLowerW(x) != y) return -1;
    } else if (x > y) {
      if (x != palToLowerW(y)) return 1;
    }
  }
  return 0;
}

}  // namespace

int palStrICmpW(const char16_t* a, const char16_t* b) { return compareIgnoringCase(a, b, static_cast<size_t>(-1)); }

int palStrNICmpW(const char16_t* a, const char16_t* b, size_t n) { return compareIgnoringCase(a, b, n); }

int palStrNCmpW(const char16_t* a, const char16_t* b, size_t n) {
  if (!a) a = kEmptyWide;
  if (!b) b = kEmptyWide;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

const char16_t* palStrChrW(const char16_t* string, char16_t unit) {
  if (!string) return nullptr;
  for (;; ++string) {
    if (*string == unit) return string;
    if (*string == 0) return nullptr;
  }
}

const char16_t* palStrStrW(const char16_t* haystack, const char16_t* needle) {
  if (!haystack || !needle || haystack[0] == 0 || needle[0] == 0) return nullptr;
  const size_t m = unboundedLength(needle);
  for (const char16_t* p = haystack; *p; ++p) {
    if (*p == needle[0] && palStrNCmpW(p, needle, m) == 0) return p;
  }
  return nullptr;
}

size_t palStrLenW(const char16_t* string) { return string ? unboundedLength(string) : 0; }
