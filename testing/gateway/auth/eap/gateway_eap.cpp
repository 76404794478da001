#include "testing/gateway/auth/eap/gateway_eap.h"

#include <cstring>

#include "crypto/session_labels.h"
#include "testing/gateway/auth/gateway_negotiation.h"
#include "testing/gateway/auth/gateway_user_methods.h"
#include "testing/gateway/crypto/gateway_crypto.h"

namespace krv::gateway {

namespace {

uint32_t gwEapLe16(std::span<const uint8_t> b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t gwEapLe32(std::span<const uint8_t> b, size_t at) {
  return gwEapLe16(b, at) | (gwEapLe16(b, at + 2) << 16);
}

// The segments of a blob that checks: {type, offset, length}.
struct GwSegment {
  uint32_t type;
  size_t offset;
  uint32_t length;
};

std::optional<std::vector<GwSegment>> gwEapSegments(std::span<const uint8_t> blob, size_t* inlineLength) {
  if (blob.size() < 10) return std::nullopt;
  const uint32_t total = gwEapLe32(blob, 0);
  const uint32_t header = gwEapLe16(blob, 6);
  const uint32_t inlineBytes = gwEapLe16(blob, 8);
  if (total > blob.size() || total < header || header % 2 != 0 || inlineBytes + 10 > header) return std::nullopt;
  if (inlineLength != nullptr) *inlineLength = inlineBytes;
  std::vector<GwSegment> segments;
  size_t at = header;
  while (at < total) {
    if (total - at < 4) return std::nullopt;
    const uint32_t length = gwEapLe16(blob, at + 2);
    if (length < 4 || length % 2 != 0 || length > total - at) return std::nullopt;
    segments.push_back({gwEapLe16(blob, at), at, length});
    at += length;
  }
  return segments;
}

void gwEapPut16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void gwEapPut32(Bytes& b, uint32_t v) {
  gwEapPut16(b, v & 0xFFFF);
  gwEapPut16(b, v >> 16);
}

}  // namespace

std::optional<GwEapHello> gwEapReadHello(std::span<const uint8_t> blob) {
  size_t inlineLength = 0;
  const auto segments = gwEapSegments(blob, &inlineLength);
  if (!segments) return std::nullopt;
  for (const GwSegment& s : *segments) {
    if (s.type != 4) continue;
    if (s.length < 16) return std::nullopt;
    const uint32_t count = gwEapLe32(blob, s.offset + 12);
    if (count < 3 || count % 2 != 0 || count > s.length - 16) return std::nullopt;
    if (gwEapLe16(blob, s.offset + 16 + count - 2) != 0) return std::nullopt;
    GwEapHello hello;
    hello.kind = gwEapLe32(blob, s.offset + 4);
    hello.anonymous = gwEapLe32(blob, s.offset + 8) != 0;
    hello.outerIdentity.assign(reinterpret_cast<const char*>(blob.data() + 10), inlineLength);
    for (uint32_t i = 0; i + 2 < count; i += 2)
      hello.acceptedTypes.push_back(static_cast<char16_t>(gwEapLe16(blob, s.offset + 16 + i)));
    return hello;
  }
  return std::nullopt;
}

std::optional<Bytes> gwEapReadPacket(std::span<const uint8_t> blob) {
  const auto segments = gwEapSegments(blob, nullptr);
  if (!segments) return std::nullopt;
  for (const GwSegment& s : *segments) {
    if (s.type != 5) continue;
    if (s.length < 8) return std::nullopt;
    const uint32_t eapLength = (blob[s.offset + 6] << 8) | blob[s.offset + 7];
    if (eapLength < 4 || eapLength > s.length - 4) return std::nullopt;
    return Bytes(blob.begin() + s.offset + 4, blob.begin() + s.offset + 4 + eapLength);
  }
  return std::nullopt;
}

Bytes gwEapWritePacket(std::span<const uint8_t> packet) {
  const uint32_t rounded = (static_cast<uint32_t>(packet.size()) + 3) & ~3u;
  Bytes b;
  gwEapPut32(b, 14 + rounded);
  gwEapPut16(b, 4);
  gwEapPut16(b, 10);
  gwEapPut16(b, 0);
  gwEapPut16(b, 5);
  gwEapPut16(b, rounded + 4);
  b.insert(b.end(), packet.begin(), packet.end());
  b.resize(14 + rounded, 0);
  return b;
}

ScriptedEapBackend::ScriptedEapBackend(std::vector<Turn> turns, bool succeed, Bytes msk)
    : turns_(std::move(turns)), succeed_(succeed), msk_(std::move(msk)) {}

GwEapStep ScriptedEapBackend::next() {
  if (at_ < turns_.size()) return {GwEapStep::Kind::Request, turns_[at_].request, {}};
  const uint8_t id = turns_.empty() ? 1 : static_cast<uint8_t>(turns_.back().request[1]);
  if (succeed_) return {GwEapStep::Kind::Success, {3, id, 0, 4}, msk_};
  return {GwEapStep::Kind::Failure, {4, id, 0, 4}, {}};
}

GwEapStep ScriptedEapBackend::start(const GwEapHello& hello) {
  hello_ = hello;
  at_ = 0;
  return next();
}

GwEapStep ScriptedEapBackend::answer(std::span<const uint8_t> response) {
  responses_.emplace_back(response.begin(), response.end());
  if (at_ >= turns_.size()) return {GwEapStep::Kind::Failure, {4, 0, 0, 4}, {}};
  const Bytes& expected = turns_[at_].expected;
  if (!expected.empty() && !std::equal(expected.begin(), expected.end(), response.begin(), response.end())) {
    at_ = turns_.size();
    return {GwEapStep::Kind::Failure, {4, turns_.back().request[1], 0, 4}, {}};
  }
  ++at_;
  return next();
}

std::optional<GwAuthAttribute> GatewayEapCarriage::send(const GwEapStep& step) {
  if (step.kind == GwEapStep::Kind::Success) {
    outcome_ = Outcome::Succeeded;
    msk_ = step.msk;
  } else if (step.kind == GwEapStep::Kind::Failure) {
    outcome_ = Outcome::Failed;
  }
  return GwAuthAttribute{kGwEapPacketAttr, gwEapWritePacket(step.packet)};
}

std::optional<GwAuthAttribute> GatewayEapCarriage::onClientMessage(const GwAuthMessage& message) {
  for (const GwAuthAttribute& a : message.attributes) {
    if (a.type == 0x1014 || a.type == 0x8014) ++logoffs_;
    if (a.type == 0x1015 || a.type == 0x8015) ++releases_;
  }
  if (outcome_ != Outcome::Running) return std::nullopt;
  if (!started_) {
    const GwAuthAttribute* hello = message.find(kGwEapHelloUser);
    if (hello == nullptr) hello = message.find(kGwEapHelloDevice);
    if (hello == nullptr) return std::nullopt;
    const auto read = gwEapReadHello(hello->value);
    if (!read) return std::nullopt;
    started_ = true;
    kind_ = read->kind == 2 ? 2 : 1;
    return send(backend_.start(*read));
  }
  const GwAuthAttribute* eap = message.find(kGwEapPacketAttr);
  if (eap == nullptr) return std::nullopt;
  const auto packet = gwEapReadPacket(eap->value);
  if (!packet || (*packet)[0] != 2) return std::nullopt;
  return send(backend_.answer(*packet));
}

GwSignerKeys gwBuiltInLegacySignerKeys() {
  const Bytes seed(krv::session_labels::kLegacySeedText,
                   krv::session_labels::kLegacySeedText + krv::session_labels::kLegacySeedTextLength);
  auto [c2s, s2c] = gwLegacyKeysFromSeed(seed);
  return {std::move(c2s), std::move(s2c)};
}

GwSignerKeys gwEapSignerKeys(uint32_t smrMinor, bool device, const Bytes& msk, const GwSignerKeys& before,
                             uint32_t updatesBefore) {
  namespace labels = krv::session_labels;
  if (smrMinor > 15) {
    const char* label = device ? labels::kEapDeviceAuthCompletionLabel : labels::kEapUserAuthCompletionLabel;
    return {gwCompoundUpdate(before.clientToServer, updatesBefore, label, msk),
            gwCompoundUpdate(before.serverToClient, updatesBefore, label, msk)};
  }
  if (msk.empty()) return before;
  auto info = [](const char* direction) {
    Bytes b(direction, direction + labels::kEapSigningLabelLength);
    b.insert(b.end(), labels::kLegacyEapContextText, labels::kLegacyEapContextText + labels::kLegacyEapContextTextLength);
    return b;
  };
  return {gwX963Kdf("SHA1", msk, info(labels::kEapClientToServerLabel), 64),
          gwX963Kdf("SHA1", msk, info(labels::kEapServerToClientLabel), 64)};
}

}  // namespace krv::gateway
