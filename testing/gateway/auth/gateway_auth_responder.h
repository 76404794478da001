// The running test gateway's half of the client's binding: a
// BindingResponder that takes the client's binding messages out of its Data
// frames and plays the server's conversation over the tunnel. The hello is
// refused with the server's version and method (or let in by a valid
// fast-reconnect token, with a continuity exchange), the mode is answered,
// the user's NTLM logon is challenged and ruled on (a password change of an
// expired account included), and the key exchange is signed with the
// accepted user's NTLM session signatures. From the client's key message on
// both sides hold the derived keys: the gateway's messages are encrypted,
// and Data payloads are sealed and opened with the record keys. While bound
// the gateway can hand out a fast-reconnect token (attribute 66) and ask for
// a re-authentication (attribute 39).
//
// Above SMR 5.15 the first hello gets the implicit authentication (the
// gateway's certificate, the client's proof) and both sides hold keys before
// any user is named; the second hello, encrypted, is refused with the user
// method or let in by a valid fast-reconnect token, and every user logon ends
// in the compound continuity exchange. The gateway keeps its own copy of the
// binding's compound signer, fed in the client's order: the session keys'
// SMR_MAC keys, the user method's material, the token, both nonces.
//
// Runs on the gateway's loop thread (the transport calls it there); the
// queries and commands below may come from any thread. Test programs only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/gateway/auth/gateway_fast_reconnect.h"
#include "testing/gateway/auth/gateway_implicit.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "testing/gateway/auth/gateway_ntlm.h"
#include "testing/gateway/auth/gateway_user_method.h"
#include "testing/gateway/responders.h"

namespace krv::gateway {

struct GatewayAuthConfig {
  std::vector<GatewayNtlmAccount> accounts;
  GatewayNtlmServerNames names;
  // The server is SMR 5.<minor>. Up to 15 it refuses the first hello and
  // signs the key exchange with the user's NTLM session signatures; above,
  // it runs the implicit authentication first (keys from the start), the
  // user methods end in the compound continuity exchange, and a hello
  // carrying a valid fast-reconnect token is let in by that exchange alone.
  uint32_t smrMinor = 15;
  uint32_t mode = 1;       // the authentication mode it answers
  // The key exchange: the first suite marked is the message suite (18: GCM,
  // 10: CBC), the second the real-time one.
  GwKeyxConfig keyx = [] {
    GwKeyxConfig k;
    k.selected = {18, 12};
    return k;
  }();
  // Accounts let in by their fast-reconnect token alone ("FR only").
  std::vector<std::string> fastReconnectOnly;
  // A refresh (attribute 66) follows a logon at once.
  bool refreshAfterLogon = false;
  // Fault: one byte of the NTProofStr of each AUTHENTICATE is flipped on
  // its way in (a message changed in flight).
  bool tamperAuthenticate = false;
  // A user authenticated again on a keyed binding gets a new key exchange
  // first (a server re-keying during the re-authentication), then the
  // continuity exchange over the new values.
  bool rekeyOnReauthentication = false;
  // Another user method played in place of NTLM, one for each client
  // binding (none: NTLM). Its accepted user's signer keys sign the key
  // exchange.
  std::function<std::unique_ptr<GatewayUserMethod>()> userMethod;
  // Above SMR 5.15: the implicit authentication's identity (one made on
  // first use when none is given) and its settings.
  std::shared_ptr<const GwImaIdentity> imaIdentity;
  GwImplicitConfig implicit;
  // Above SMR 5.15: each continuity message carries a new fast-reconnect
  // token for the account (attribute 64).
  bool tokenInContinuity = false;
  // Fault, above SMR 5.15: one byte of each compound continuity signature
  // flipped (a message changed in flight, or a server without the keys).
  bool tamperContinuity = false;
};

// What one client's binding did, as the gateway saw it.
struct GatewayAuthView {
  bool keyed = false;            // both sides hold the derived keys
  bool bound = false;            // the key or continuity exchange ended
  bool viaFastReconnect = false;
  bool implicitDone = false;     // the implicit authentication accepted the client
  std::string implicitError;     // why it stopped, when it did
  uint32_t logons = 0;           // logons ended (key exchange, or continuity on a keyed binding)
  std::string account;           // "CORP\\alice" once logged on
  uint32_t rejections = 0;       // AUTHENTICATEs refused
  // The account ("DOMAIN\\user") each AUTHENTICATE named, refused or not, in
  // order: which credentials the client offered this gateway.
  std::vector<std::string> offered;
  // Client key messages whose signature did not verify (and, above SMR
  // 5.15, compound continuity answers that did not).
  uint32_t keyMessagesRefused = 0;
  uint32_t dataOpened = 0;       // protected payloads opened
  uint32_t dataRefused = 0;      // payloads that did not open
  std::vector<uint16_t> received;  // the main attribute of each client message
  std::vector<uint16_t> sent;      // and of each gateway message
};

class GatewayAuthResponder final : public BindingResponder {
 public:
  explicit GatewayAuthResponder(GatewayAuthConfig config);
  ~GatewayAuthResponder() override;
  GatewayAuthResponder(const GatewayAuthResponder&) = delete;
  GatewayAuthResponder& operator=(const GatewayAuthResponder&) = delete;

  // --- BindingResponder ---
  Status openFrame(GatewaySession& session, const uint8_t* bindingMessage, size_t bindingLength, uint8_t* payload,
                   size_t* length) override;
  Status openFrameAt(GatewaySession& session, const GatewayFrameFacts& facts, const uint8_t* bindingMessage,
                     size_t bindingLength, uint8_t* payload, size_t* length) override;
  Status sealFrame(GatewaySession& session, std::vector<uint8_t>* payload) override;
  size_t sealOverhead(GatewaySession& session, size_t length) override;
  bool sealingHeld(GatewaySession& session) override;
  Status sealFrameAt(GatewaySession& session, const GatewayFrameFacts& facts, uint8_t* payload, size_t length,
                     size_t total) override;

  // The implicit authentication's identity for the connections that
  // follow (a server presenting another certificate; loop thread).
  void useImaIdentity(std::shared_ptr<const GwImaIdentity> identity) { imaIdentity_ = std::move(identity); }
  // The fast-reconnect tokens (seed one before the client connects).
  GatewayTokenStore& tokens() { return tokens_; }
  // The accounts as they stand (a changed password included).
  std::vector<GatewayNtlmAccount> accounts();
  std::optional<GatewayAuthView> view(uint32_t clientId);
  // Every client binding seen, by client id (those whose connection ended too).
  std::map<uint32_t, GatewayAuthView> views();

  // --- while bound (on the gateway's loop thread: TestGateway::runOnLoop) ---
  // A new fast-reconnect token for the client's account (attribute 66).
  Status refreshToken(uint32_t clientId);
  // A new key exchange started by the gateway (a server key message signed
  // with the user's NTLM session, above SMR 5.15 with the binding's compound
  // keys); the new keys take over from the client's key message on.
  Status rekey(uint32_t clientId);
  // Asks the client to authenticate the user of its entity `entity` again
  // (attribute 39).
  Status requestReauthentication(uint32_t clientId, uint32_t entity, uint8_t notify = 0);

 private:
  struct Conversation;
  Conversation& conversationOf(GatewaySession& session);
  Conversation* boundConversation(uint32_t clientId);
  void onMessage(GatewaySession& session, Conversation& c, const GwAuthMessage& m, const GwSecurityHeader* header);
  void onHello(GatewaySession& session, Conversation& c, const GwAuthMessage& m);
  void onAuthenticate(GatewaySession& session, Conversation& c, const GwAuthMessage& m);
  void onClientKeyMessage(GatewaySession& session, Conversation& c, const GwAuthMessage& m,
                          const GwSecurityHeader* header);
  void sendServerKeyMessage(GatewaySession& session, Conversation& c);
  void sendContinuity(GatewaySession& session, Conversation& c);
  void onContinuityAnswer(GatewaySession& session, Conversation& c, const GwAuthMessage& m);
  void send(GatewaySession& session, Conversation& c, const GwAuthMessage& m);
  void noteSent(Conversation& c, const GwAuthMessage& m);
  // The conversation of a user method other than NTLM.
  void onUserMethod(GatewaySession& session, Conversation& c, const GwAuthMessage& m);
  void sendMethodKeyMessage(GatewaySession& session, Conversation& c, const GwUserMethodTurn& accepted);
  void sendSignedKeyMessage(GatewaySession& session, Conversation& c, const Bytes& clientToServer,
                            const Bytes& serverToClient);
  // Servers above SMR 5.15: the implicit authentication, the compound
  // continuity exchange, and the user let in by a fast-reconnect token.
  bool compound() const { return config_.smrMinor > 15; }
  void startImplicit(GatewaySession& session, Conversation& c, const GwAuthMessage& hello);
  void onImplicit(GatewaySession& session, Conversation& c, const GwAuthMessage& m);
  void stopImplicit(Conversation& c, const std::string& why);
  void sendCompoundContinuity(GatewaySession& session, Conversation& c);
  void onCompoundContinuityAnswer(GatewaySession& session, Conversation& c, const GwAuthMessage& m);
  void onFastReconnectHello(GatewaySession& session, Conversation& c);
  std::shared_ptr<const GwImaIdentity> imaIdentity();

  GatewayAuthConfig config_;
  GatewayTokenStore tokens_;
  std::mutex mu_;  // the accounts, conversations' views
  std::map<uint32_t, std::unique_ptr<Conversation>> conversations_;  // by client id
  std::shared_ptr<const GwImaIdentity> imaIdentity_;  // loop thread only
};

}  // namespace krv::gateway
