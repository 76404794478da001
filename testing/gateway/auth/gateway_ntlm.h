// The test gateway's NTLM server: its CHALLENGE (target info with the
// NetBIOS computer and domain names, the DNS domain and a timestamp), and
// the check of the client's AUTHENTICATE against an account: NTLMv2 proof,
// session key recovered under KEY_EXCH, signing and sealing keys. Written
// from the protocol directly with OpenSSL, apart from the client's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct GatewayNtlmAccount {
  std::u16string user;
  std::u16string domain;
  std::u16string password;
  // The password has expired and may be changed: a right AUTHENTICATE is
  // answered with status-8 value 6 until a change succeeds.
  bool passwordExpired = false;
};

struct GatewayNtlmServerNames {
  std::u16string netbiosComputer = u"GW";
  std::u16string netbiosDomain = u"CORP";
  std::u16string dnsDomain = u"corp.test";
  uint64_t time = 0;  // FILETIME for the timestamp pair; none when 0
};

// What the gateway learns from an accepted AUTHENTICATE.
struct GatewayNtlmSession {
  std::u16string user;
  std::u16string domain;
  uint32_t flags = 0;
  uint8_t exportedSessionKey[16] = {};
  uint8_t clientSigningKey[16] = {};
  uint8_t serverSigningKey[16] = {};
  uint8_t clientSealingKey[16] = {};
  uint8_t serverSealingKey[16] = {};
};

// The CHALLENGE for `serverChallenge` with `flags` (e.g. with or without
// KEY_EXCH, 128 and 56).
std::vector<uint8_t> gwNtlmChallenge(const uint8_t serverChallenge[8], uint32_t flags,
                                     const GatewayNtlmServerNames& names);

// Checks an AUTHENTICATE sent in answer to `serverChallenge`: fields in
// range, the user and domain those of the account (user case-blind), the
// NTLMv2 proof matching (constant-time). False when refused. A MIC is not
// required; the LM response is not used.
bool gwNtlmVerifyAuthenticate(const std::vector<uint8_t>& message, const uint8_t serverChallenge[8],
                              const GatewayNtlmAccount& account, GatewayNtlmSession& session);

// The domain and user an AUTHENTICATE names, whether or not it checks out;
// false when the message is malformed.
bool gwNtlmAuthenticateNames(const std::vector<uint8_t>& message, std::u16string* domain, std::u16string* user);

// The compound-MAC material the gateway expects after accepting the user:
// {1, RC4(serverSealingKey)(HMAC-MD5(serverSigningKey, seq 0 + text))[0..8],
// 0} over the shared fixed text.
bool gwNtlmCompoundMaterial(const GatewayNtlmSession& session, uint8_t signature[16]);

// The gateway's answer to a client's password change (the value of its
// attribute 23: u16 user bytes, u16 domain bytes, four u16 block lengths
// 516/16/516/16, the NUL-ended names, the blocks) for an account whose
// password expired: status-8 value 7 when the blocks check out under the
// account's password and the account now holds the new one; 8 (restriction)
// for a new password that is empty or the old one; 9 (wrong password) when
// the blocks do not check out or name another user. Anything malformed is 9.
uint32_t gwNtlmChangeAccountPassword(GatewayNtlmAccount& account, const std::vector<uint8_t>& attribute23);

// The NTLM message signatures of an accepted session (servers at SMR 5.15
// and below sign their key and continuity exchanges with them): records made
// with the server's signing key, sealing state and sequence number, and
// checks of the client's records with the client's. Each sealing RC4 state
// runs on from call to call, as the client's does; a sequence number
// advances with each record made or accepted.
class GatewayNtlmSigner {
 public:
  explicit GatewayNtlmSigner(const GatewayNtlmSession& session);
  ~GatewayNtlmSigner();
  GatewayNtlmSigner(const GatewayNtlmSigner&) = delete;
  GatewayNtlmSigner& operator=(const GatewayNtlmSigner&) = delete;

  bool sign(const uint8_t* data, size_t length, uint8_t record[16]);
  // All 16 bytes compared in constant time.
  bool verifyClient(const uint8_t* data, size_t length, const uint8_t record[16]);
  uint32_t serverSequence() const { return serverSequence_; }
  uint32_t clientSequence() const { return clientSequence_; }

 private:
  bool make(const uint8_t key[16], void* sealing, uint32_t sequence, const uint8_t* data, size_t length,
            uint8_t record[16]);
  GatewayNtlmSession session_;
  void* serverSealing_ = nullptr;  // EVP_CIPHER_CTX
  void* clientSealing_ = nullptr;
  uint32_t serverSequence_ = 0;
  uint32_t clientSequence_ = 0;
};

// The password change of an account whose password expired: decrypts the
// 516-byte block under the old password's NT hash and checks the old hash
// block (old NT hash under DES keys from the new NT hash). The new password
// when both hold, nothing otherwise.
std::optional<std::u16string> gwNtlmCheckPasswordChange(const std::u16string& oldPassword,
                                                        const uint8_t newUnderOldNt[516],
                                                        const uint8_t oldNtUnderNewNt[16]);
