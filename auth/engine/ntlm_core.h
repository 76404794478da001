// The NTLMv2 computations of the NTLM user method: the CHALLENGE parser,
// the response key, the NTLMv2 response and AUTHENTICATE layout, and the
// session, signing and sealing keys with extended session security. The
// functions are pure: randomness, clock and credentials come in as
// arguments, so the NTLM machine supplies them and tests pin them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/rc4.h"
#include "core/status.h"

constexpr uint32_t kNtlmNegotiateUnicode = 0x00000001;
constexpr uint32_t kNtlmNegotiateSign = 0x00000010;
constexpr uint32_t kNtlmNegotiateSeal = 0x00000020;
constexpr uint32_t kNtlmNegotiateExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kNtlmNegotiateTargetInfo = 0x00800000;
constexpr uint32_t kNtlmNegotiate128 = 0x20000000;
constexpr uint32_t kNtlmNegotiateKeyExch = 0x40000000;
constexpr uint32_t kNtlmNegotiate56 = 0x80000000;

// The flags the client announces in its NEGOTIATE and keeps in AUTHENTICATE.
constexpr uint32_t ntlmClientFlags() { return 0xE0889015; }

// What the client keeps of a server CHALLENGE.
struct NtlmChallenge {
  uint32_t flags = 0;
  uint8_t serverChallenge[8] = {};
  std::vector<uint8_t> targetInfo;  // exactly the checked target-info range
  std::u16string computerName;      // pair 1 (NetBIOS computer name)
  std::u16string domainName;        // pair 2 (NetBIOS domain name)
  std::u16string dnsDomainName;     // pair 4 (DNS domain name)
  bool hasComputerName = false;
  bool hasDomainName = false;
  bool hasDnsDomainName = false;
};

// Parses an NTLM CHALLENGE. Refused (kStatusFail, `out` cleared) when the
// part is shorter than 56 bytes, the signature or type is wrong, the
// target-info range or any pair in it does not lie entirely within the
// part, pair 1, 2 or 4 has an odd length, or none of the three is present.
Status ntlmParseChallenge(const uint8_t* data, uint32_t length, NtlmChallenge& out);

// The user name and domain to send, from the stored fields: a stored domain
// is used as it is; else DOMAIN\user; else, with `suffixIsDomain`,
// user@DOMAIN unless the suffix after the last at sign holds a dot; else
// the whole name with an empty domain.
void ntlmSplitUserName(const std::u16string& storedUser, const std::u16string& storedDomain, bool suffixIsDomain,
                       std::u16string& user, std::u16string& domain);
// The domain is sent empty when it names this computer (case-blind for
// A-Z and U+00C0..U+00DE).
std::u16string ntlmDomainToSend(const std::u16string& domain, const std::u16string& computerName);

// Upper-cases a user name as NTOWFv2 wants it (a-z and U+00E0..U+00FE).
std::u16string ntlmUpperUserName(const std::u16string& user);

// NTOWFv2: HMAC-MD5(MD4(password), upper(user) + domain).
Status ntlmComputeResponseKey(const std::u16string& password, const std::u16string& user,
                              const std::u16string& domain, uint8_t responseKey[16]);

// LMOWFv1 of an OEM password (up to 14 characters, upper-cased).
Status ntlmLmOwfV1(const std::string& password, uint8_t hash[16]);

// The time-skew rule: the client time, or above 1,800 s of difference from a
// known server time, the server time with its low 32 bits from `randomLow`.
// `usedServerTime` tells which.
uint64_t ntlmChooseTimestamp(uint64_t clientTime, uint64_t serverTime, uint32_t randomLow, bool* usedServerTime);

// The NTLM key block of a binding (all keys 16 bytes). Wiped when it goes.
struct NtlmKeyBlock {
  uint8_t encryptedRandomSessionKey[16] = {};
  uint8_t keyExchangeKey[16] = {};
  uint8_t exportedSessionKey[16] = {};
  uint8_t clientSigningKey[16] = {};
  uint8_t serverSigningKey[16] = {};
  uint8_t clientSealingKey[16] = {};
  uint8_t serverSealingKey[16] = {};
  uint8_t responseKey[16] = {};
  uint32_t clientSequence = 0;
  uint32_t serverSequence = 0;
  uint32_t sealKeyLength = 0;
  Rc4Stream clientSealing;
  Rc4Stream serverSealing;

  NtlmKeyBlock() = default;
  NtlmKeyBlock(const NtlmKeyBlock&) = delete;
  NtlmKeyBlock& operator=(const NtlmKeyBlock&) = delete;
  ~NtlmKeyBlock() { wipe(); }
  void wipe();
};

// Derives the session keys from the exported session key and SessionBaseKey
// (= KeyExchangeKey) under the negotiated flags, and keys both seal states.
Status ntlmDeriveSessionKeys(uint32_t flags, const uint8_t exportedSessionKey[16], const uint8_t sessionBaseKey[16],
                             NtlmKeyBlock& keys);

// The inputs of one AUTHENTICATE (names as sent, UTF-16).
struct NtlmAuthenticateInput {
  std::u16string domain;
  std::u16string user;         // as stored (the response key upper-cases its own copy)
  std::u16string workstation;
  uint64_t timestamp = 0;
  uint8_t clientChallenge[8] = {};
  uint8_t exportedSessionKey[16] = {};
};

// Builds AUTHENTICATE for `challenge` with the key block's response key
// already set; fills the rest of the key block. Zero LM response, no MIC,
// no Version. Without KEY_EXCH the session-key field is empty at the end.
Status ntlmBuildAuthenticate(const NtlmChallenge& challenge, const NtlmAuthenticateInput& input, NtlmKeyBlock& keys,
                             std::vector<uint8_t>& message);

// The NTProofStr of an NTLMv2 response: HMAC-MD5(ResponseKeyNT, server
// challenge + blob), where blob is the response from its byte 16.
Status ntlmProofString(const uint8_t responseKey[16], const uint8_t serverChallenge[8], const uint8_t* blob,
                       uint32_t blobLength, uint8_t proof[16]);

// A message signature with extended session security and key exchange:
// {1, RC4(HMAC-MD5(signKey, seq + message))[0..8], seq}.
Status ntlmMakeSignature(const uint8_t signingKey[16], Rc4Stream& sealing, uint32_t sequence, const uint8_t* message,
                         uint32_t length, uint8_t signature[16]);
