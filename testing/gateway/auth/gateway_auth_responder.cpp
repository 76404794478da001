#include "testing/gateway/auth/gateway_auth_responder.h"

#include <cstring>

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
  std::unique_ptr<GatewayNtlmConversation> ntlm;
  std::unique_ptr<GatewayKeyExchange> keyx;
  GatewayAuthView view;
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
    if (std::optional<GwAuthMessage> m = c.peer.takeClientHeader(header, facts.sequence)) {
      onMessage(session, c, *m, split ? split->signature.data() : nullptr, split ? split->signature.size() : 0,
                facts.sequence);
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
                                     const uint8_t* signature, size_t signatureLength, uint32_t sequence) {
  (void)signature, (void)signatureLength, (void)sequence;
  const uint16_t main = gwAuthMainAttribute(m);
  {
    std::lock_guard<std::mutex> g(mu_);
    c.view.received.push_back(main);
  }
  switch (main) {
    case 0x4002: return onHello(session, c, m);
    case 33: return send(session, c, gwAuthModeMessage(config_.mode));
    case 2: {
      std::vector<GatewayNtlmAccount> accounts = this->accounts();
      c.ntlm = std::make_unique<GatewayNtlmConversation>(std::move(accounts), config_.names);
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
    case 19: return onClientKeyMessage(session, c, m);
    default: return;
  }
}

void GatewayAuthResponder::onHello(GatewaySession& session, Conversation& c, const GwAuthMessage& m) {
  if (const GwAuthAttribute* a45 = m.find(45)) c.offer45 = gwAuthWholeAttribute(*a45);
  GwHelloRefusal refusal;
  refusal.smrMinor = config_.smrMinor;
  refusal.authType = 1;
  refusal.credentialType = 1;
  refusal.mode = config_.mode;
  send(session, c, gwHelloNak(refusal));
}

void GatewayAuthResponder::onAuthenticate(GatewaySession& session, Conversation& c, const GwAuthMessage& m) {
  if (!c.ntlm) return;
  GwAuthMessage answer;
  switch (c.ntlm->onAuthenticate(m, &answer)) {
    case GwNtlmVerdict::kAccepted: {
      const GatewayNtlmSession& s = *c.ntlm->session();
      {
        std::lock_guard<std::mutex> g(mu_);
        c.view.account = gwAuthAccountName(s.domain, s.user);
      }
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
// signature (the header's K = 16, signature flag 1).
void GatewayAuthResponder::sendServerKeyMessage(GatewaySession& session, Conversation& c) {
  GwKeyxConfig cfg = config_.keyx;
  cfg.smrMinor = config_.smrMinor;
  const GatewayNtlmSession& s = *c.ntlm->session();
  cfg.ntlmUser = s.user;
  cfg.ntlmDomain = s.domain;
  c.keyx = std::make_unique<GatewayKeyExchange>(cfg);
  const Bytes body = c.keyx->serverMessageBody(c.offer45);
  GwSecurityHeader header;
  header.flag = 1;
  header.signature.resize(16);
  if (!c.ntlm->signer() || !c.ntlm->signer()->sign(body.data(), body.size(), header.signature.data())) return;
  header.message = body;
  noteSent(c, *gwAuthDecodeBody(body));
  const Bytes bytes = gwAuthEncodeHeader(header);
  session.sendBindingMessage(bytes.data(), bytes.size());
}

void GatewayAuthResponder::onClientKeyMessage(GatewaySession& session, Conversation& c, const GwAuthMessage& m) {
  if (!c.keyx || !c.keyx->takeClientKeyMessage(m) || !c.keyx->keys()) return;
  const uint32_t suite = config_.keyx.selected.empty() ? 10 : config_.keyx.selected.front();
  const uint32_t mode = gwAuthSuiteMode(suite);
  // The tag length is the one the server's attribute 31 announced (12).
  c.peer.installKeys(mode, gwAuthKeyLength(config_.keyx.encryptionId), mode == 3 ? 12 : 0, *c.keyx->keys());
  {
    std::lock_guard<std::mutex> g(mu_);
    c.view.keyed = true;
    c.view.bound = true;
  }
  if (config_.refreshAfterLogon) refreshToken(session.clientId());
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

Status GatewayAuthResponder::requestReauthentication(uint32_t clientId, uint8_t notify) {
  Conversation* c = boundConversation(clientId);
  if (!c) return kStatusFail;
  send(*c->session, *c, gwReauthRequest(0, notify));
  return kStatusSuccess;
}

}  // namespace krv::gateway
