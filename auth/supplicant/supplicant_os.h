// Small memory, text and time routines shared by the EAP method module, with
// one wiping path for secrets. Plain code without shared state.
#pragma once

#include <cstddef>
#include <cstdint>

void* os_zalloc(size_t size);
// A copy of `length` bytes (uninitialised when `source` is null); null when
// the allocation fails. Freed with free() / bin_clear_free().
void* os_memdup(const void* source, size_t length);
// A NUL-terminated copy of `length` bytes; null for no source.
char* dup_binstr(const void* source, size_t length);
// Copies at most size - 1 bytes, always terminated (size above 0); the
// source's full length (size or more: truncated).
size_t os_strlcpy(char* destination, const char* source, size_t size);
// 0 when equal; the time does not depend on where the bytes differ.
int os_memcmp_const(const void* a, const void* b, size_t length);
void forced_memzero(void* buffer, size_t length);
void bin_clear_free(void* buffer, size_t length);
// The value of two hexadecimal digits (either case), -1 otherwise.
int hex2byte(const char* text);
// 2 x count characters into count bytes; -1 at the first pair that is not
// hexadecimal (the bytes before it are written).
int hexstr2bin(const char* text, uint8_t* out, size_t count);
// The part after the first backslash within `*length` (and its length), or
// the name unchanged.
const uint8_t* skip_domain_prefix(const uint8_t* name, size_t* length);
// Wall-clock time of day.
void os_get_time(uint32_t* seconds, uint32_t* microseconds);
// Exactly `length` bytes of "/dev/urandom": 0, or -1 when the file cannot be
// opened or delivers fewer (the failure goes to the debug log).
int os_get_random(uint8_t* buffer, size_t length);
