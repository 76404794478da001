// The test gateway's NTLM logon at the level of messages: the CHALLENGE it
// sends for a user's hello, its verdict on the AUTHENTICATE (accepted,
// refused, or the password expired), the answer to a password change, and
// the session of the accepted user (keys, NTLM signer, compound material).
// The running gateway's binding conversation hands it the NTLM messages; the
// tests drive it in process. Test programs only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_ntlm.h"

namespace krv::gateway {

// Status-8 answers (u16 value, u32 value 1, u32 value 2).
GwAuthAttribute gwStatusAttr(uint16_t value, uint32_t value1 = 0, uint32_t value2 = 0);

enum class GwNtlmVerdict : uint8_t {
  kNone,       // not an NTLM message of this step, or malformed
  kAccepted,   // the user is authenticated: the key or continuity exchange follows
  kRejected,   // answered with status 0 (logon failure 1326)
  kExpired,    // answered with status-8 value 6
  kChanged,    // a password change answered with 7
  kRefused,    // a password change answered with 8 or 9
};

class GatewayNtlmConversation {
 public:
  // `flags`: the CHALLENGE's negotiate flags (KEY_EXCH, 128, 56 as the test wants).
  GatewayNtlmConversation(std::vector<GatewayNtlmAccount> accounts, GatewayNtlmServerNames names,
                          uint32_t flags = 0xE2898215);

  // The CHALLENGE message (attribute 3; attribute 22 with the server time
  // when the names carry one), with a fresh server challenge.
  GwAuthMessage challenge();
  // The client's AUTHENTICATE (attribute 4); *answer is the message to send
  // back for a refusal or an expired password (nothing for an accept: the
  // exchange that follows is the accept).
  GwNtlmVerdict onAuthenticate(const GwAuthMessage& message, GwAuthMessage* answer);
  // The client's password change (attribute 23) for the expired account of
  // the last AUTHENTICATE; *answer carries 7, 8 or 9.
  GwNtlmVerdict onPasswordChange(const GwAuthMessage& message, GwAuthMessage* answer);

  const std::optional<GatewayNtlmSession>& session() const { return session_; }
  // The accepted session's NTLM signer (null before an accept).
  GatewayNtlmSigner* signer() { return signer_.get(); }
  const std::vector<GatewayNtlmAccount>& accounts() const { return accounts_; }

 private:
  std::vector<GatewayNtlmAccount> accounts_;
  GatewayNtlmServerNames names_;
  uint32_t flags_;
  uint8_t serverChallenge_[8] = {};
  bool challenged_ = false;
  std::optional<size_t> expiredAccount_;
  std::optional<GatewayNtlmSession> session_;
  std::unique_ptr<GatewayNtlmSigner> signer_;
};

}  // namespace krv::gateway
