#include "testing/gateway/auth/gateway_auth_responder.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypto/session_labels.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_negotiation.h"
#include "testing/gateway/auth/gateway_ntlm_conversation.h"

namespace krv::gateway {

namespace {

// The attribute a client message is about, in the order the conversation
// looks for them.
constexpr uint16_t kGwAuthMainAttributes[] = {0x4002, 33, 2, 4, 23, 19, 35, 67, 40};

uint16_t gwAuthMainAttribute(const GwAuthMessage& m) {
  for (uint16_t type : kGwAuthMainAttributes)
    if (m.find(type)) return type;
  return m.attributes.empty() ? 0 : m.attributes.front().type;
}

Bytes gwAuthSha1(const Bytes& first, const Bytes& second) {
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(both.data(), both.size(), digest, &length, EVP_sha1(), nullptr)) return {};
  return Bytes(digest, digest + length);
}

Bytes gwAuthWholeAttribute(const GwAuthAttribute& a) {
  const size_t total = a.value.size() + 4;
  Bytes out = {static_cast<uint8_t>(a.type), static_cast<uint8_t>(a.type >> 8), static_cast<uint8_t>(total),
               static_cast<uint8_t>(total >> 8)};
  out.insert(out.end(), a.value.begin(), a.value.end());
  return out;
}

// The message suite's mode (1 CBC, 3 GCM) and the key length of the
// encryption id.
uint32_t gwAuthSuiteMode(uint32_t suite) { return suite == 18 ? 3 : 1; }
// The message session's mode for the key exchange's choice: message
// encryption id 10 is the null session (frames and messages in clear).
uint32_t gwAuthSessionMode(const GwKeyxConfig& keyx) {
  if (keyx.encryptionId == 10) return 0;
  return gwAuthSuiteMode(keyx.selected.empty() ? 10 : keyx.selected.front());
}
uint32_t gwAuthKeyLength(uint32_t encryptionId) { return encryptionId == 5 ? 16 : encryptionId == 6 ? 24 : 32; }

std::string gwAuthAccountName(const std::u16string& domain, const std::u16string& user) {
  std::string out;
  for (char16_t u : domain) out.push_back(static_cast<char>(u));
  out.push_back('\\');
  for (char16_t u : user) out.push_back(static_cast<char>(u));
  return out;
}

}  // namespace

struct GatewayAuthResponder::Conversation {
  GatewaySession* session = nullptr;  // the client's, while its connection lasts
  GatewayBindingPeer peer;
  Bytes offer45;  // the suites of the client's hello, as an attribute
  std::shared_ptr<GatewayNtlmConversation> ntlm;
  std::unique_ptr<GatewayKeyExchange> keyx;  // the binding's key exchange (its values prove continuity)
  bool awaitingContinuity = false;
  bool rekeying = false;  // a server key message left on a keyed binding
  bool continuityAfterKeys = false;  // the re-authentication's continuity follows the re-key
  GatewayAuthView view;
  // A user method other than NTLM, and the sequence value of the client
  // frame being read (its key message is signed under it).
  std::unique_ptr<GatewayUserMethod> method;
  bool keyxByMethod = false;  // the key exchange is signed with the method's keys
  uint32_t sequence = 0;
  // Above SMR 5.15: the implicit authentication and how far it got, the
  // binding's compound signer, the server nonce of the continuity being
  // answered, and the account a fast-reconnect token let in.
  enum class Implicit { None, KeyExchange, Proof, PendingCertificate, Done, Stopped };
  std::unique_ptr<GatewayImplicitAuth> ima;
  Implicit implicit = Implicit::None;
  std::unique_ptr<GwCompoundKeys> compoundKeys;
  Bytes serverNonce;
  std::string fastReconnectAccount;
};

GatewayAuthResponder::GatewayAuthResponder(GatewayAuthConfig config) : config_(std::move(config)) {
  for (const std::string& account : config_.fastReconnectOnly) tokens_.markFastReconnectOnly(account);
}

GatewayAuthResponder::~GatewayAuthResponder() = default;

GatewayAuthResponder::Conversation& GatewayAuthResponder::conversationOf(GatewaySession& session) {
  std::lock_guard<std::mutex> g(mu_);
  std::unique_ptr<Conversation>& c = conversations_[session.clientId()];
  if (!c) c = std::make_unique<Conversation>();
  c->session = &session;
  return *c;
}

std::vector<GatewayNtlmAccount> GatewayAuthResponder::accounts() {
  std::lock_guard<std::mutex> g(mu_);
  return config_.accounts;
}

std::optional<GatewayAuthView> GatewayAuthResponder::view(uint32_t clientId) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = conversations_.find(clientId);
  if (it == conversations_.end()) return std::nullopt;
  return it->second->view;
}

std::map<uint32_t, GatewayAuthView> GatewayAuthResponder::views() {
  std::lock_guard<std::mutex> g(mu_);
  std::map<uint32_t, GatewayAuthView> out;
  for (const auto& [client, c] : conversations_) out[client] = c->view;
  return out;
}

Status GatewayAuthResponder::openFrame(GatewaySession& session, const uint8_t* bindingMessage, size_t bindingLength,
                                       uint8_t* payload, size_t* length) {
  return openFrameAt(session, GatewayFrameFacts{}, bindingMessage, bindingLength, payload, length);
}

Status GatewayAuthResponder::openFrameAt(GatewaySession& session, const GatewayFrameFacts& facts,
                                         const uint8_t* bindingMessage, size_t bindingLength, uint8_t* payload,
                                         size_t* length) {
  Conversation& c = conversationOf(session);
  if (bindingMessage && bindingLength) {
    const std::span<const uint8_t> header(bindingMessage, bindingLength);
    const std::optional<GwSecurityHeader> split = gwAuthDecodeHeader(header);
    c.sequence = facts.sequence;
    if (std::optional<GwAuthMessage> m = c.peer.takeClientHeader(header, facts.sequence)) {
      onMessage(session, c, *m, split ? &*split : nullptr);
    }
  }
  if (!payload || !length || *length == 0 || !c.peer.keyed()) return kStatusSuccess;
  // Once keyed, every payload is a protected record.
  const auto opened = c.peer.session()->unprotectFrame(std::span<const uint8_t>(payload, *length), facts.sequence,
                                                       std::span<const uint8_t>(facts.protection, facts.protectionLength));
  std::lock_guard<std::mutex> g(mu_);
  if (!opened || opened->payload.size() > *length) {
    ++c.view.dataRefused;
    return kStatusFail;
  }
  ++c.view.dataOpened;
  std::memcpy(payload, opened->payload.data(), opened->payload.size());
  *length = opened->payload.size();
  return kStatusSuccess;
}

Status GatewayAuthResponder::sealFrame(GatewaySession&, std::vector<uint8_t>*) {
  return kStatusSuccess;  // sealed at framing time (sealFrameAt) once keyed
}

size_t GatewayAuthResponder::sealOverhead(GatewaySession& session, size_t length) {
  Conversation& c = conversationOf(session);
  GatewayMessageSession* s = c.peer.session();
  if (!s) return 0;
  const size_t padBlock = s->checksumLength() ? 16 : 1;
  const size_t trailer = s->checksumLength() + 2;
  return (padBlock - (length + trailer) % padBlock) % padBlock + trailer + s->tagLength();
}

bool GatewayAuthResponder::sealingHeld(GatewaySession& session) { return conversationOf(session).rekeying; }

Status GatewayAuthResponder::sealFrameAt(GatewaySession& session, const GatewayFrameFacts& facts, uint8_t* payload,
                                         size_t length, size_t total) {
  Conversation& c = conversationOf(session);
  GatewayMessageSession* s = c.peer.session();
  if (!s) return kStatusFail;
  const Bytes sealed =
      s->protectFrame(std::span<const uint8_t>(payload, length), facts.sequence,
                      std::span<const uint8_t>(facts.protection, facts.protectionLength), {}, 0);
  if (sealed.size() != total) return kStatusFail;
  std::memcpy(payload, sealed.data(), total);
  return kStatusSuccess;
}

void GatewayAuthResponder::noteSent(Conversation& c, const GwAuthMessage& m) {
  std::lock_guard<std::mutex> g(mu_);
  c.view.sent.push_back(m.attributes.empty() ? 0 : gwAuthMainAttribute(m));
}

// A gateway message: its header is made when its frame is numbered
// (encrypted under that number once keyed).
void GatewayAuthResponder::send(GatewaySession& session, Conversation& c, const GwAuthMessage& m) {
  noteSent(c, m);
  GatewayBindingPeer* peer = &c.peer;
  session.sendBindingMessageAt([peer, m](uint32_t sequence) { return peer->makeHeader(m, sequence); });
}

void GatewayAuthResponder::onMessage(GatewaySession& session, Conversation& c, const GwAuthMessage& m,
                                     const GwSecurityHeader* header) {
  const uint16_t main = gwAuthMainAttribute(m);
  {
    std::lock_guard<std::mutex> g(mu_);
    c.view.received.push_back(main);
  }
  if (c.implicit == Conversation::Implicit::KeyExchange || c.implicit == Conversation::Implicit::Proof ||
      c.implicit == Conversation::Implicit::PendingCertificate)
    return onImplicit(session, c, m);
  if (m.find(0x6002)) return onFastReconnectHello(session, c);
  if (c.method && c.method->takes(m)) return onUserMethod(session, c, m);
  switch (main) {
    case 0x4002: return onHello(session, c, m);
    case 33: return send(session, c, gwAuthModeMessage(config_.mode));
    case 2: {
      std::vector<GatewayNtlmAccount> accounts = this->accounts();
      c.ntlm = std::make_shared<GatewayNtlmConversation>(std::move(accounts), config_.names);
      return send(session, c, c.ntlm->challenge());
    }
    case 4: return onAuthenticate(session, c, m);
    case 23: {
      if (!c.ntlm) return;
      GwAuthMessage answer;
      if (c.ntlm->onPasswordChange(m, &answer) == GwNtlmVerdict::kNone) return;
      {
        std::lock_guard<std::mutex> g(mu_);
        config_.accounts = c.ntlm->accounts();
      }
      return send(session, c, answer);
    }
    case 19: return onClientKeyMessage(session, c, m, header);
    case 35:
      if (c.compoundKeys && !c.serverNonce.empty()) return onCompoundContinuityAnswer(session, c, m);
      return onContinuityAnswer(session, c, m);
    default: return;
  }
}

void GatewayAuthResponder::onHello(GatewaySession& session, Conversation& c, const GwAuthMessage& m) {
  if (const GwAuthAttribute* a45 = m.find(45)) c.offer45 = gwAuthWholeAttribute(*a45);
  // Above 5.15 the server proves itself and keys the binding before it
  // hears of any user.
  if (compound() && !c.peer.keyed()) return startImplicit(session, c, m);
  GwHelloRefusal refusal;
  // On a keyed binding a hello carrying a valid token lets its account in
  // (attribute 68); the user's hello then names fast reconnect.
  c.fastReconnectAccount.clear();
  if (compound() && c.peer.keyed() && c.compoundKeys) {
    if (std::optional<std::string> account = tokens_.accountOf(m)) {
      c.fastReconnectAccount = *account;
      refusal.fastReconnect = true;
    }
  }
  refusal.smrMinor = config_.smrMinor;
  refusal.authType = 1;
  refusal.credentialType = 1;
  if (config_.userMethod && !c.method) c.method = config_.userMethod();
  if (c.method) {
    refusal.authType = c.method->authType();
    refusal.credentialType = c.method->credentialType();
  }
  refusal.mode = config_.mode;
  send(session, c, gwHelloNak(refusal));
}

void GatewayAuthResponder::onAuthenticate(GatewaySession& session, Conversation& c, const GwAuthMessage& message) {
  if (!c.ntlm) return;
  GwAuthMessage m = message;
  if (config_.tamperAuthenticate) {
    // Attribute 4: {u16 length, AUTHENTICATE}; its NT response's offset at 24.
    for (GwAuthAttribute& a : m.attributes) {
      if (a.type != 4 || a.value.size() < 2 + 28) continue;
      const size_t at = 2 + (a.value[2 + 24] | a.value[2 + 25] << 8) + 3;
      if (at < a.value.size()) a.value[at] ^= 0x01;
    }
  }
  if (const GwAuthAttribute* a4 = m.find(4); a4 && a4->value.size() >= 2) {
    const size_t length = a4->value[0] | (a4->value[1] << 8);
    std::u16string domain, user;
    if (length + 2 <= a4->value.size() &&
        gwNtlmAuthenticateNames(Bytes(a4->value.begin() + 2, a4->value.begin() + 2 + static_cast<long>(length)),
                                &domain, &user)) {
      std::lock_guard<std::mutex> g(mu_);
      c.view.offered.push_back(gwAuthAccountName(domain, user));
    }
  }
  GwAuthMessage answer;
  switch (c.ntlm->onAuthenticate(m, &answer)) {
    case GwNtlmVerdict::kAccepted: {
      const GatewayNtlmSession& s = *c.ntlm->session();
      // An account marked "FR only" is let in by its token alone: its
      // password logon is refused.
      if (tokens_.fastReconnectOnly(gwAuthAccountName(s.domain, s.user))) {
        {
          std::lock_guard<std::mutex> g(mu_);
          ++c.view.rejections;
        }
        return send(session, c, gwUserRefusedMessage());
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        c.view.account = gwAuthAccountName(s.domain, s.user);
      }
      // Above 5.15 the signature of the agreed text under the user's NTLM
      // keys joins the compound signer, and the continuity exchange follows.
      if (compound() && c.compoundKeys) {
        uint8_t material[16];
        if (!gwNtlmCompoundMaterial(s, material)) return;
        c.compoundKeys->update(krv::session_labels::kNtlmUserAuthSigningLabel, Bytes(material, material + 16));
        OPENSSL_cleanse(material, sizeof material);
        return sendCompoundContinuity(session, c);
      }
      // A user authenticated again on a keyed binding proves the keys
      // with a continuity exchange; a new binding exchanges keys.
      if (c.peer.keyed() && c.keyx && config_.rekeyOnReauthentication) {
        c.continuityAfterKeys = true;
        return sendServerKeyMessage(session, c);
      }
      if (c.peer.keyed() && c.keyx) return sendContinuity(session, c);
      return sendServerKeyMessage(session, c);
    }
    case GwNtlmVerdict::kRejected: {
      {
        std::lock_guard<std::mutex> g(mu_);
        ++c.view.rejections;
      }
      return send(session, c, answer);
    }
    case GwNtlmVerdict::kExpired: return send(session, c, answer);
    default: return;
  }
}

// The server's key message, signed with the accepted user's NTLM session
// signature over the message as it travels (the header's K = 16, signature
// flag 1); encrypted once the binding is keyed (a re-authentication).
void GatewayAuthResponder::sendServerKeyMessage(GatewaySession& session, Conversation& c) {
  GwKeyxConfig cfg = config_.keyx;
  cfg.smrMinor = config_.smrMinor;
  const GatewayNtlmSession& s = *c.ntlm->session();
  cfg.ntlmUser = s.user;
  cfg.ntlmDomain = s.domain;
  c.keyx = std::make_unique<GatewayKeyExchange>(cfg);
  c.keyxByMethod = false;
  const std::optional<GwAuthMessage> m = gwAuthDecodeBody(c.keyx->serverMessageBody(c.offer45));
  if (!m) return;
  noteSent(c, *m);
  // Data waits from here to the client's key message: the client opens
  // what follows this message under the new keys only.
  c.rekeying = c.peer.keyed();
  GatewayBindingPeer* peer = &c.peer;
  std::shared_ptr<GatewayNtlmConversation> ntlm = c.ntlm;
  session.sendBindingMessageAt([peer, ntlm, message = *m](uint32_t sequence) -> Bytes {
    const std::optional<GwSecurityHeader> plain = gwAuthDecodeHeader(peer->makeHeader(message, sequence));
    if (!plain || !ntlm->signer()) return {};
    GwSecurityHeader header;
    header.flag = 1;
    header.signature.resize(16);
    header.message = plain->message;
    if (!ntlm->signer()->sign(header.message.data(), header.message.size(), header.signature.data())) return {};
    return gwAuthEncodeHeader(header);
  });
}

// The continuity signature of the NTLM session over SHA-1 of the client's
// and the server's key-exchange values (attribute 35 {u16 16, record}).
void GatewayAuthResponder::sendContinuity(GatewaySession& session, Conversation& c) {
  const Bytes digest = gwAuthSha1(c.keyx->clientValues(), c.keyx->serverValues());
  Bytes value = {16, 0};
  value.resize(18);
  if (digest.empty() || !c.ntlm->signer() || !c.ntlm->signer()->sign(digest.data(), digest.size(), value.data() + 2))
    return;
  GwAuthMessage m;
  m.attributes.push_back({35, value});
  c.awaitingContinuity = true;
  send(session, c, m);
}

// The client's continuity answer: its record over SHA-1 of the server's and
// the client's values, acknowledged when it verifies.
void GatewayAuthResponder::onContinuityAnswer(GatewaySession& session, Conversation& c, const GwAuthMessage& m) {
  const GwAuthAttribute* a35 = m.find(35);
  if (!c.awaitingContinuity || !a35 || a35->value.size() != 18 || !c.ntlm || !c.ntlm->signer()) return;
  c.awaitingContinuity = false;
  const Bytes digest = gwAuthSha1(c.keyx->serverValues(), c.keyx->clientValues());
  if (digest.empty() || !c.ntlm->signer()->verifyClient(digest.data(), digest.size(), a35->value.data() + 2)) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++c.view.logons;
  }
  send(session, c, GatewayContinuity::ack());
}

void GatewayAuthResponder::onClientKeyMessage(GatewaySession& session, Conversation& c, const GwAuthMessage& m,
                                              const GwSecurityHeader* header) {
  // The client signs its key message with the user's NTLM session over the
  // message as it travelled; one that does not verify is not taken.
  // After another user method it is signed with the method's signer keys.
  const bool verified =
      c.keyxByMethod ? c.keyx && header && c.keyx->verifyClient(c.sequence, header->message, header->signature)
               : c.keyx && c.ntlm && c.ntlm->signer() && header && header->signature.size() == 16 &&
                     c.ntlm->signer()->verifyClient(header->message.data(), header->message.size(),
                                                    header->signature.data());
  if (!verified) {
    std::lock_guard<std::mutex> g(mu_);
    ++c.view.keyMessagesRefused;
    return;
  }
  if (!c.keyx->takeClientKeyMessage(m) || !c.keyx->keys()) return;
  const uint32_t mode = gwAuthSessionMode(config_.keyx);
  // The tag length is the one the server's attribute 31 announced (12).
  c.peer.installKeys(mode, gwAuthKeyLength(config_.keyx.encryptionId), mode == 3 ? 12 : 0, *c.keyx->keys());
  c.rekeying = false;
  // Above 5.15 the new keys' SMR_MAC keys join the compound signer, as the
  // client mixes them once it signed its key message.
  if (compound() && c.compoundKeys) {
    Bytes c2s = c.keyx->keys()->clientToServer[kGwSmrMac], s2c = c.keyx->keys()->serverToClient[kGwSmrMac];
    c2s.resize(32, 0);
    s2c.resize(32, 0);
    c.compoundKeys->update(krv::session_labels::kSessionKeysSigningLabel, c2s, 1);
    c.compoundKeys->update(krv::session_labels::kSessionKeysSigningLabel, s2c, 2);
  }
  if (c.continuityAfterKeys) {
    c.continuityAfterKeys = false;
    sendContinuity(session, c);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    c.view.keyed = true;
    c.view.bound = true;
    ++c.view.logons;
  }
  if (config_.refreshAfterLogon) refreshToken(session.clientId());
}

void GatewayAuthResponder::onUserMethod(GatewaySession& session, Conversation& c, const GwAuthMessage& m) {
  GwUserMethodTurn turn = c.method->onClientMessage(m);
  for (const GwAuthMessage& answer : turn.answers) send(session, c, answer);
  switch (turn.outcome) {
    case GwUserMethodTurn::Outcome::Running: return;
    case GwUserMethodTurn::Outcome::Rejected: {
      std::lock_guard<std::mutex> g(mu_);
      ++c.view.rejections;
      return;
    }
    case GwUserMethodTurn::Outcome::Accepted: {
      {
        std::lock_guard<std::mutex> g(mu_);
        c.view.account = c.method->account();
      }
      // Above 5.15 the binding is keyed already: the method's material
      // joins the compound signer and the continuity exchange follows.
      if (compound() && c.compoundKeys && c.peer.keyed()) {
        if (turn.compoundLabel) c.compoundKeys->update(turn.compoundLabel, turn.compoundMaterial);
        return sendCompoundContinuity(session, c);
      }
      return sendMethodKeyMessage(session, c, turn);
    }
  }
}

// The server's key message after another user method, signed with the
// signer keys the method left on both ends.
void GatewayAuthResponder::sendMethodKeyMessage(GatewaySession& session, Conversation& c,
                                                const GwUserMethodTurn& accepted) {
  sendSignedKeyMessage(session, c, accepted.clientToServer, accepted.serverToClient);
}

// A server key message signed with the signer keys given (the compound
// SHA-384 MAC above SMR 5.15, else the legacy record); the client's key
// message is checked with the same keys.
void GatewayAuthResponder::sendSignedKeyMessage(GatewaySession& session, Conversation& c, const Bytes& clientToServer,
                                                const Bytes& serverToClient) {
  GwKeyxConfig cfg = config_.keyx;
  cfg.smrMinor = config_.smrMinor;
  c.keyx = std::make_unique<GatewayKeyExchange>(cfg);
  c.keyx->setSignerKeys(clientToServer, serverToClient);
  c.keyxByMethod = true;
  const std::optional<GwAuthMessage> m = gwAuthDecodeBody(c.keyx->serverMessageBody(c.offer45));
  if (!m) return;
  noteSent(c, *m);
  c.rekeying = c.peer.keyed();
  GatewayBindingPeer* peer = &c.peer;
  session.sendBindingMessageAt([peer, compound = c.keyx->compound(), key = serverToClient,
                                message = *m](uint32_t sequence) -> Bytes {
    return gwSignedMethodHeader(compound, key, sequence, peer->makeHeader(message, sequence));
  });
}

std::shared_ptr<const GwImaIdentity> GatewayAuthResponder::imaIdentity() {
  if (!imaIdentity_) imaIdentity_ = config_.imaIdentity;
  if (!imaIdentity_) imaIdentity_ = std::make_shared<const GwImaIdentity>("ima.gateway.test", 2048);
  return imaIdentity_;
}

void GatewayAuthResponder::stopImplicit(Conversation& c, const std::string& why) {
  c.implicit = Conversation::Implicit::Stopped;
  std::lock_guard<std::mutex> g(mu_);
  c.view.implicitError = why;
}

// The implicit authentication's challenge answers the first hello; the
// binding's compound signer starts from its initial keys.
void GatewayAuthResponder::startImplicit(GatewaySession& session, Conversation& c, const GwAuthMessage& hello) {
  GwImplicitConfig cfg = config_.implicit;
  cfg.smrMinor = config_.smrMinor;
  cfg.encryptionId = config_.keyx.encryptionId;
  cfg.realTimeCipher = config_.keyx.realTimeCipher;
  cfg.selected = config_.keyx.selected;
  const std::shared_ptr<const GwImaIdentity> identity = imaIdentity();
  if (!identity || !identity->valid()) return stopImplicit(c, "no gateway identity");
  c.ima = std::make_unique<GatewayImplicitAuth>(cfg, identity);
  c.compoundKeys = std::make_unique<GwCompoundKeys>();
  if (!c.ima->takeHello(hello)) return stopImplicit(c, c.ima->error());
  c.implicit = Conversation::Implicit::KeyExchange;
  send(session, c, c.ima->challenge());
}

void GatewayAuthResponder::onImplicit(GatewaySession& session, Conversation& c, const GwAuthMessage& m) {
  GatewayImplicitAuth& ima = *c.ima;
  switch (c.implicit) {
    case Conversation::Implicit::KeyExchange: {
      if (!ima.takeClientKeyExchange(m) || !ima.keys()) return stopImplicit(c, ima.error());
      const uint32_t mode = gwAuthSessionMode(config_.keyx);
      c.peer.installKeys(mode, gwAuthKeyLength(config_.keyx.encryptionId), mode == 3 ? 12 : 0, *ima.keys());
      // The new keys' SMR_MAC keys join the compound signer as the
      // client's buffers hold them (32 bytes, zero beyond the key).
      Bytes c2s = ima.keys()->clientToServer[kGwSmrMac], s2c = ima.keys()->serverToClient[kGwSmrMac];
      c2s.resize(32, 0);
      s2c.resize(32, 0);
      c.compoundKeys->update(krv::session_labels::kSessionKeysSigningLabel, c2s, 1);
      c.compoundKeys->update(krv::session_labels::kSessionKeysSigningLabel, s2c, 2);
      {
        std::lock_guard<std::mutex> g(mu_);
        c.view.keyed = true;
      }
      c.implicit = Conversation::Implicit::Proof;
      return send(session, c, ima.finish());
    }
    case Conversation::Implicit::Proof:
      if (!ima.takeClientProof(m)) return stopImplicit(c, ima.error());
      if (ima.wantsPendingCertificate()) {
        c.implicit = Conversation::Implicit::PendingCertificate;
        return send(session, c, ima.pendingRequest());
      }
      break;
    case Conversation::Implicit::PendingCertificate:
      if (!ima.takePendingCertificate(m)) return stopImplicit(c, ima.error());
      break;
    default: return;
  }
  c.implicit = Conversation::Implicit::Done;
  {
    std::lock_guard<std::mutex> g(mu_);
    c.view.implicitDone = true;
  }
  send(session, c, ima.accept());
}

// The compound continuity message: both compound keys take a fresh server
// nonce, and the server-to-client key signs SHA-384 of it; a new token
// rides along when asked.
void GatewayAuthResponder::sendCompoundContinuity(GatewaySession& session, Conversation& c) {
  c.serverNonce.assign(64, 0);
  if (RAND_bytes(c.serverNonce.data(), static_cast<int>(c.serverNonce.size())) != 1) return;
  c.compoundKeys->update(krv::session_labels::kContinuityServerNonceText, c.serverNonce);
  uint8_t digest[48];
  unsigned int length = 0;
  if (!EVP_Digest(c.serverNonce.data(), c.serverNonce.size(), digest, &length, EVP_sha384(), nullptr)) return;
  Bytes sig = gwCompoundMac("SHA384", c.compoundKeys->serverToClient(),
                            krv::session_labels::kContinuitySequenceValue, Bytes(digest, digest + length));
  if (config_.tamperContinuity && !sig.empty()) sig[sig.size() / 2] ^= 0x01;
  GwAuthMessage m;
  Bytes v35 = {static_cast<uint8_t>(sig.size()), 0};
  v35.insert(v35.end(), sig.begin(), sig.end());
  Bytes v55 = {static_cast<uint8_t>(c.serverNonce.size()), 0};
  v55.insert(v55.end(), c.serverNonce.begin(), c.serverNonce.end());
  m.attributes.push_back({35, v35});
  m.attributes.push_back({55, v55});
  if (config_.tokenInContinuity) {
    std::string account;
    {
      std::lock_guard<std::mutex> g(mu_);
      account = c.view.account;
    }
    if (!account.empty()) {
      const GwAuthMessage refresh = tokens_.refresh(account);
      m.attributes.push_back({64, refresh.attributes.front().value});
    }
  }
  c.awaitingContinuity = true;
  send(session, c, m);
}

// The client's compound answer: both keys take its nonce (attribute 54),
// then its client-to-server MAC over SHA-384(server nonce || client nonce)
// must verify before the acknowledgement.
void GatewayAuthResponder::onCompoundContinuityAnswer(GatewaySession& session, Conversation& c,
                                                      const GwAuthMessage& m) {
  const GwAuthAttribute* a35 = m.find(35);
  const GwAuthAttribute* a54 = m.find(54);
  if (!c.awaitingContinuity || !a35 || !a54 || a35->value.size() != 2 + 48 || a54->value.size() < 2) return;
  c.awaitingContinuity = false;
  const Bytes nc(a54->value.begin() + 2, a54->value.end());
  c.compoundKeys->update(krv::session_labels::kContinuityClientNonceText, nc);
  Bytes both = c.serverNonce;
  both.insert(both.end(), nc.begin(), nc.end());
  c.serverNonce.clear();
  uint8_t digest[48];
  unsigned int length = 0;
  if (!EVP_Digest(both.data(), both.size(), digest, &length, EVP_sha384(), nullptr)) return;
  const Bytes expected = gwCompoundMac("SHA384", c.compoundKeys->clientToServer(),
                                       krv::session_labels::kContinuitySequenceValue, Bytes(digest, digest + length));
  if (expected.size() != 48 || CRYPTO_memcmp(expected.data(), a35->value.data() + 2, 48) != 0) {
    std::lock_guard<std::mutex> g(mu_);
    ++c.view.keyMessagesRefused;
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    c.view.bound = true;
    ++c.view.logons;
  }
  send(session, c, GatewayContinuity::ack());
  if (config_.refreshAfterLogon) refreshToken(session.clientId());
}

// The user's hello naming fast reconnect after the gateway let its token
// in: the token joins the compound signer (as the client mixes it), and
// the continuity exchange alone binds the user.
void GatewayAuthResponder::onFastReconnectHello(GatewaySession& session, Conversation& c) {
  if (c.fastReconnectAccount.empty() || !c.compoundKeys) return;
  const std::optional<Bytes> token = tokens_.tokenOf(c.fastReconnectAccount);
  if (!token) return;
  c.compoundKeys->update(krv::session_labels::kFastReconnectTokenText, *token);
  {
    std::lock_guard<std::mutex> g(mu_);
    c.view.viaFastReconnect = true;
    c.view.account = c.fastReconnectAccount;
  }
  sendCompoundContinuity(session, c);
}

GatewayAuthResponder::Conversation* GatewayAuthResponder::boundConversation(uint32_t clientId) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = conversations_.find(clientId);
  if (it == conversations_.end() || !it->second->view.bound || !it->second->session) return nullptr;
  return it->second.get();
}

Status GatewayAuthResponder::refreshToken(uint32_t clientId) {
  Conversation* c = boundConversation(clientId);
  if (!c) return kStatusFail;
  std::string account;
  {
    std::lock_guard<std::mutex> g(mu_);
    account = c->view.account;
  }
  send(*c->session, *c, tokens_.refresh(account));
  return kStatusSuccess;
}

Status GatewayAuthResponder::rekey(uint32_t clientId) {
  Conversation* c = boundConversation(clientId);
  if (!c) return kStatusFail;
  // Above 5.15 the binding's compound keys sign the re-key.
  if (compound() && c->compoundKeys) {
    sendSignedKeyMessage(*c->session, *c, c->compoundKeys->clientToServer(), c->compoundKeys->serverToClient());
    return kStatusSuccess;
  }
  if (!c->ntlm || !c->ntlm->session()) return kStatusFail;
  sendServerKeyMessage(*c->session, *c);
  return kStatusSuccess;
}

Status GatewayAuthResponder::requestReauthentication(uint32_t clientId, uint32_t entity, uint8_t notify) {
  Conversation* c = boundConversation(clientId);
  if (!c) return kStatusFail;
  send(*c->session, *c, gwReauthRequest(entity, notify));
  return kStatusSuccess;
}

}  // namespace krv::gateway
