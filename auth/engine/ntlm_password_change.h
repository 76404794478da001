// The blocks of the NTLM password change: the new password in a 516-byte
// block under the old NT hash (RC4), the old NT hash under the new one
// (two DES blocks), and the same pair for the LM hash of the empty password.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"

constexpr uint32_t kNtlmPasswordBlockLength = 516;

// The four blocks sent in the change-password attribute.
struct NtlmPasswordChangeBlocks {
  uint8_t newUnderOldNt[kNtlmPasswordBlockLength] = {};
  uint8_t oldNtUnderNewNt[16] = {};
  uint8_t newUnderLm[kNtlmPasswordBlockLength] = {};
  uint8_t lmUnderNewNt[16] = {};
  ~NtlmPasswordChangeBlocks();
};

// MD4 of the UTF-16LE password bytes (no terminator).
void ntlmNtHash(const std::u16string& password, uint8_t hash[16]);

// {512 bytes of `fill` with the password's UTF-16LE bytes at the end,
// u32 byte length}. kStatusTooLong above 512 bytes of password.
Status ntlmPasswordBlock(const std::u16string& password, const uint8_t fill[512],
                         uint8_t block[kNtlmPasswordBlockLength]);

// DES with key bytes 0-6 over data bytes 0-7, then key bytes 7-13 over data
// bytes 8-15.
Status ntlmHashUnderHash(const uint8_t key[16], const uint8_t data[16], uint8_t out[16]);

// Builds the four blocks; the two 512-byte fills are given (tests) or, when
// null, taken from the random source.
Status ntlmBuildPasswordChange(const std::u16string& oldPassword, const std::u16string& newPassword,
                               NtlmPasswordChangeBlocks& blocks, const uint8_t* firstFill = nullptr,
                               const uint8_t* secondFill = nullptr);
