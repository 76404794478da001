// The EAP method module's crypto: wrappers over OpenSSL's EVP and HMAC, one
// DES block (through the engine's DES), an RC4 stream of its own, and the
// MS-CHAPv2 functions of RFC 2759 with the MPPE start keys of RFC 3079.
// Every function answers 0, or -1 on failure, unless stated.
#pragma once

#include <cstddef>
#include <cstdint>

// Makes sure OpenSSL's "default" provider is there. The "legacy" provider is
// never loaded into the process-wide library context: nothing here needs it
// (MD4, DES and RC4 are this module's or the engine's own).
int crypto_load_providers();
int sha1_vector(size_t count, const uint8_t* const* pieces, const size_t* lengths, uint8_t out[20]);
int hmac_sha1_vector(const uint8_t* key, size_t keyLength, size_t count, const uint8_t* const* pieces,
                     const size_t* lengths, uint8_t out[20]);
int hmac_sha1(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length, uint8_t out[20]);
int crypto_get_random(uint8_t* buffer, size_t length);
// One DES block with a 7-byte key (expanded with parity bits); always 0.
int des_encrypt(const uint8_t clear[8], const uint8_t key[7], uint8_t out[8]);
// RC4 over `data` in place after `skip` keystream bytes; always 0.
int rc4_skip(const uint8_t* key, size_t keyLength, size_t skip, uint8_t* data, size_t length);

// UTF-8 password into UTF-16LE: -1 for invalid or cut sequences, stray
// continuation bytes, overlong forms and more than 256 units. A 4-byte
// sequence becomes a surrogate pair (two units). `out` holds 512 bytes.
int utf8_to_ucs2(const uint8_t* utf8, size_t length, uint8_t* out, size_t* outBytes);

int NtPasswordHash(const uint8_t* password, size_t length, uint8_t hash[16]);
int HashNtPasswordHash(const uint8_t hash[16], uint8_t out[16]);
int ChallengeHash(const uint8_t peerChallenge[16], const uint8_t authChallenge[16], const uint8_t* userName,
                  size_t userNameLength, uint8_t out[8]);
int ChallengeResponse(const uint8_t challenge[8], const uint8_t hash[16], uint8_t out[24]);
int GenerateNTResponse(const uint8_t authChallenge[16], const uint8_t peerChallenge[16], const uint8_t* userName,
                       size_t userNameLength, const uint8_t* password, size_t passwordLength, uint8_t out[24]);
int generate_nt_response_pwhash(const uint8_t authChallenge[16], const uint8_t peerChallenge[16],
                                const uint8_t* userName, size_t userNameLength, const uint8_t hash[16],
                                uint8_t out[24]);
int GenerateAuthenticatorResponse(const uint8_t* password, size_t passwordLength, const uint8_t peerChallenge[16],
                                  const uint8_t authChallenge[16], const uint8_t* userName, size_t userNameLength,
                                  const uint8_t ntResponse[24], uint8_t out[20]);
int generate_authenticator_response_pwhash(const uint8_t hash[16], const uint8_t peerChallenge[16],
                                           const uint8_t authChallenge[16], const uint8_t* userName,
                                           size_t userNameLength, const uint8_t ntResponse[24], uint8_t out[20]);
int GetMasterKey(const uint8_t hashHash[16], const uint8_t ntResponse[24], uint8_t out[16]);
int GetAsymmetricStartKey(const uint8_t masterKey[16], uint8_t* out, size_t length, bool send, bool server);
int EncryptPwBlockWithPasswordHash(const uint8_t* password, size_t length, const uint8_t hash[16], uint8_t out[516]);
int NewPasswordEncryptedWithOldNtPasswordHash(const uint8_t* newPassword, size_t newLength, const uint8_t* oldPassword,
                                              size_t oldLength, uint8_t out[516]);
int NtPasswordHashEncryptedWithBlock(const uint8_t hash[16], const uint8_t block[14], uint8_t out[16]);
int OldNtPasswordHashEncryptedWithNewNtPasswordHash(const uint8_t* newPassword, size_t newLength,
                                                    const uint8_t* oldPassword, size_t oldLength, uint8_t out[16]);
// The NT-Response, the expected authenticator response and the master key
// for an identity (its part after the first backslash is the user name).
int mschapv2_derive_response(const uint8_t* identity, size_t identityLength, const uint8_t* password,
                             size_t passwordLength, bool passwordIsHash, const uint8_t authChallenge[16],
                             const uint8_t peerChallenge[16], uint8_t ntResponse[24], uint8_t authResponse[20],
                             uint8_t masterKey[16]);
// 0 when the text is "S=" and the 40 hexadecimal digits of the expected value.
int mschapv2_verify_auth_response(const uint8_t expected[20], const uint8_t* text, size_t length);

// Test hook: the source of the password block's random bytes (null: the OS).
void ms_funcs_set_random_source(int (*source)(uint8_t* buffer, size_t length));
