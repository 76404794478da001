// Bounded string copies and the engine's UTF-16 string functions.
//
// Text goes into fixed-size fields only through these copies: they never
// write past the stated size, always leave a terminated string and say by
// their status whether the text was cut (kStatusSysTruncated) or refused
// (kStatusSysInvalidArg, nothing written). Wide strings are NUL-terminated
// UTF-16 (char16_t) on every platform; sizes are in units unless the name ends
// in Bytes. Owned by the core utilities; used by every unit that fills records.
#pragma once

#include <cstddef>

#include "core/status.h"

// --- byte strings (sizes in bytes, terminator included) ----------------------
Status palStrCopy(char* destination, size_t size, const char* source);
Status palStrCopyN(char* destination, size_t size, const char* source, size_t n);
Status palStrCat(char* destination, size_t size, const char* source);

// --- wide strings -------------------------------------------------------------
Status palWcsCopy(char16_t* destination, size_t size, const char16_t* source);
Status palWcsCopyBytes(char16_t* destination, size_t sizeBytes, const char16_t* source);
Status palWcsCopyN(char16_t* destination, size_t size, const char16_t* source, size_t n);
Status palWcsCopyNBytes(char16_t* destination, size_t sizeBytes, const char16_t* source, size_t nBytes);
Status palWcsCat(char16_t* destination, size_t size, const char16_t* source);
Status palWcsCatN(char16_t* destination, size_t size, const char16_t* source, size_t n);

// Case mapping covers A-Z / a-z and 0xC0-0xDE / 0xE0-0xFE only.
char16_t palToLowerW(char16_t unit);
char16_t palToUpperW(char16_t unit);
void palStrLowerW(char16_t* string);
void palStrUpperW(char16_t* string);

// Comparisons return -1, 0 or 1. The case-blind ones treat units as equal when
// they map onto each other; the sign of a difference follows the raw values.
int palStrICmpW(const char16_t* a, const char16_t* b);
int palStrNCmpW(const char16_t* a, const char16_t* b, size_t n);
int palStrNICmpW(const char16_t* a, const char16_t* b, size_t n);

// First unit equal to `unit` (0 finds the terminator), or null.
const char16_t* palStrChrW(const char16_t* string, char16_t unit);
// First place where all of `needle` follows, or null (an empty needle is never found).
const char16_t* palStrStrW(const char16_t* haystack, const char16_t* needle);

// Length in units of a NUL-terminated wide string (0 for null).
size_t palStrLenW(const char16_t* string);
