#include "auth/engine/ntlm_password_change.h"

#include <cstring>

#include "auth/engine/ntlm_core.h"
#include "crypto/des.h"
#include "crypto/legacy_digest.h"
#include "crypto/random.h"
#include "crypto/rc4.h"
#include "crypto/wiped_buffer.h"

NtlmPasswordChangeBlocks::~NtlmPasswordChangeBlocks() {
  Crypto::wipeBytes(newUnderOldNt, sizeof newUnderOldNt);
  Crypto::wipeBytes(oldNtUnderNewNt, sizeof oldNtUnderNewNt);
  Crypto::wipeBytes(newUnderLm, sizeof newUnderLm);
  Crypto::wipeBytes(lmUnderNewNt, sizeof lmUnderNewNt);
}

void ntlmNtHash(const std::u16string& password, uint8_t hash[16]) {
  Crypto::FixedSecret<512> bytes;
  const size_t units = password.size() < 256 ? password.size() : 256;
  for (size_t i = 0; i < units; ++i) {
    bytes.bytes[2 * i] = static_cast<uint8_t>(password[i]);
    bytes.bytes[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
  }
  md4HashWide(hash, bytes.bytes, static_cast<uint32_t>(units * 2));
}

Status ntlmPasswordBlock(const std::u16string& password, const uint8_t fill[512],
                         uint8_t block[kNtlmPasswordBlockLength]) {
  const size_t length = password.size() * 2;
  if (length > 512) return kStatusTooLong;
  std::memcpy(block, fill, 512);
  uint8_t* at = block + 512 - length;
  for (size_t i = 0; i < password.size(); ++i) {
    at[2 * i] = static_cast<uint8_t>(password[i]);
    at[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
  }
  for (int i = 0; i < 4; ++i) block[512 + i] = static_cast<uint8_t>(length >> (8 * i));
  return kStatusSuccess;
}

Status ntlmHashUnderHash(const uint8_t key[16], const uint8_t data[16], uint8_t out[16]) {
  DesContext* des = desCreate(0);
  if (!des) return kStatusNoMemory;
  std::memcpy(out, data, 16);
  Status status = kStatusSuccess;
  for (int half = 0; half < 2; ++half) {
    if (desSetKey(des, key + 7 * half) != 0 || desEncryptBlock(des, out + 8 * half) != 0) status = kStatusFail;
  }
  desDestroy(des);
  return status;
}

Status ntlmBuildPasswordChange(const std::u16string& oldPassword, const std::u16string& newPassword,
                               NtlmPasswordChangeBlocks& blocks, const uint8_t* firstFill,
                               const uint8_t* secondFill) {
  if (newPassword.size() * 2 > 512) return kStatusTooLong;
  Crypto::FixedSecret<512> fills[2];
  if (firstFill) {
    std::memcpy(fills[0].bytes, firstFill, 512);
  } else if (cryptoRandomFill(fills[0].bytes, 512, false) != kStatusSuccess) {
    return kStatusFail;
  }
  if (secondFill) {
    std::memcpy(fills[1].bytes, secondFill, 512);
  } else if (cryptoRandomFill(fills[1].bytes, 512, false) != kStatusSuccess) {
    return kStatusFail;
  }
  Crypto::FixedSecret<16> oldNt, newNt, lm;
  Crypto::FixedSecret<kNtlmPasswordBlockLength> plain;
  ntlmNtHash(oldPassword, oldNt.bytes);
  ntlmNtHash(newPassword, newNt.bytes);
  Status status = ntlmLmOwfV1("", lm.bytes);
  if (status == kStatusSuccess) status = ntlmPasswordBlock(newPassword, fills[0].bytes, plain.bytes);
  if (status == kStatusSuccess)
    status = rc4Apply(oldNt.bytes, 16, plain.bytes, blocks.newUnderOldNt, kNtlmPasswordBlockLength);
  if (status == kStatusSuccess) status = ntlmHashUnderHash(newNt.bytes, oldNt.bytes, blocks.oldNtUnderNewNt);
  if (status == kStatusSuccess) status = ntlmPasswordBlock(newPassword, fills[1].bytes, plain.bytes);
  if (status == kStatusSuccess)
    status = rc4Apply(lm.bytes, 16, plain.bytes, blocks.newUnderLm, kNtlmPasswordBlockLength);
  if (status == kStatusSuccess) status = ntlmHashUnderHash(newNt.bytes, lm.bytes, blocks.lmUnderNewNt);
  return status;
}
