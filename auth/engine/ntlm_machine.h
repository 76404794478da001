// The NTLMv2 user method: the binding's NTLM record and the machine that
// answers the server's CHALLENGE, waits for the verdict and hands over to
// the key or continuity exchange.
#pragma once

#include <cstdint>
#include <string>

#include "auth/engine/ntlm_core.h"

class BaseBindTreeCtx;
class BndCtx;

struct NtlmV2Values {
  NtlmV2Values() = default;
  NtlmV2Values(const NtlmV2Values&) = delete;
  NtlmV2Values& operator=(const NtlmV2Values&) = delete;
  ~NtlmV2Values() { cancelPassChangeTimer(); }

  std::u16string serverComputerName;
  std::u16string serverDomainName;
  std::u16string serverDnsDomainName;
  uint64_t serverTime = 0;  // FILETIME from attribute 22, 0 when none
  NtlmKeyBlock keys;

  // The credentials of the current attempt, read from the binding's
  // credential entity (at most 256 units each; the secret is wiped once the
  // response is built). loadCredentials: 0, or the read's failure with all
  // three cleared; the key block is wiped for the new attempt.
  Status loadCredentials(uint32_t credentialEntity);
  void clearCredentials();
  void clearSecret();
  const std::u16string& getDomain() const { return domain; }
  NtlmKeyBlock* getKeyBlock() { return &keys; }
  std::u16string user;
  std::u16string domain;
  std::u16string secret;

  // The delay after a confirmed password change: armed (again) for
  // ntlmPassChangeDelaySeconds() on the timer service; when it fires,
  // NTLM_PASS_CHANGE_SUCCESSFUL is posted for the binding.
  void startPassChangeTimer(uint32_t bindingId);
  void cancelPassChangeTimer();
  uint32_t passChangeTimer = 0;
};

// The domain handed on with the user name a server at SMR 5.15 or below
// returns after an NTLM logon (key-exchange attribute 1, continuity attribute
// 37): none when the challenge's NetBIOS computer and domain names are equal,
// when the server gave none, or when it equals the NetBIOS computer name
// (case-blind); the configured domain when it holds a '.'; else the server's.
std::u16string ntlmDomainHandedOn(const NtlmV2Values* values, const std::u16string& serverDomain);

// The delay before a changed password is used: the server setting
// "A_ClientPasswordChangeDelay", else the local "PassChangeDelay", else 15
// seconds (a stored 0xFFFFFFFF counts as none).
uint32_t ntlmPassChangeDelaySeconds();

// The change-password prompt record (type 1): 28-byte header, then the
// answer's event code, the status shown, user, domain, old and new password
// (UTF-16, 256 units each).
constexpr uint32_t kNtlmChangePromptSize = 2084;
constexpr uint32_t kNtlmChangePromptDataLength = 2056;
constexpr uint32_t kNtlmChangePromptStatusOffset = 32;
constexpr uint32_t kNtlmChangePromptUserOffset = 36;
constexpr uint32_t kNtlmChangePromptDomainOffset = 548;
constexpr uint32_t kNtlmChangePromptOldOffset = 1060;
constexpr uint32_t kNtlmChangePromptNewOffset = 1572;

// Test hooks: fixed client challenge, timestamp and exported session key in
// place of the random source and the clock (null/0 restores them).
struct NtlmTestHooks {
  const uint8_t* clientChallenge = nullptr;
  const uint8_t* exportedSessionKey = nullptr;
  uint64_t clientTime = 0;
};
void ntlmSetTestHooks(const NtlmTestHooks& hooks);

// Reason/origin pairs of the machine's refusals.
constexpr uint32_t kNtlmOriginNoPayload = 246;
constexpr uint32_t kNtlmOriginUnparsable = 258;
constexpr uint32_t kNtlmOriginNoChallengeAttr = 265;
constexpr uint32_t kNtlmOriginBadChallenge = 278;
constexpr uint32_t kNtlmOriginBuildFailed = 288;

// The compound-MAC material of an accepted NTLM user: the NTLM signature of
// the fixed text under the server signing key, server sealing state and
// server sequence number; the sequence number advances on success.
Status ntlmCompoundMaterial(NtlmKeyBlock& keys, uint8_t signature[16]);

BaseBindTreeCtx* authMakeNtlmV2TreeCtx(BndCtx* context);
// The password change of an expired NTLM password (ntlm_change_password_machine.cpp).
BaseBindTreeCtx* authMakeNtlmChangePasswordTreeCtx(BndCtx* context);
