// The test gateway's EAP carriage.
//
// Blob: {u32 total, u16 format, u16 header length, u16 inline length, inline
// data, filler, segments {u16 type, u16 length, body}}, little-endian. The
// hello (0x1002 user, 0x2002 device) carries the outer identity as inline
// data and one type-4 segment {u32 kind, u32 anonymous, u32 text bytes,
// UTF-16 accepted types with terminator}; EAP packets travel in type-5
// segments of 0x1003 attributes, padded to a multiple of 4.
//
// GatewayEapCarriage relays one binding's conversation: the client's hello
// starts the backend, whose requests go out in 0x1003 attributes; each
// client response goes to the backend until it ends with Success (and an
// MSK) or Failure. Logoff and release notices (0x1014/0x8014,
// 0x1015/0x8015) are counted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/gateway/auth/gateway_auth.h"

namespace krv::gateway {

constexpr uint16_t kGwEapPacketAttr = 0x1003;
constexpr uint16_t kGwEapHelloUser = 0x1002;
constexpr uint16_t kGwEapHelloDevice = 0x2002;

struct GwEapHello {
  uint32_t kind = 0;  // 1 user, 2 device
  bool anonymous = false;
  std::string outerIdentity;
  std::u16string acceptedTypes;
};

// The hello attribute's value (the blob); nothing when it does not check.
std::optional<GwEapHello> gwEapReadHello(std::span<const uint8_t> blob);
// The EAP packet of a 0x1003 attribute's value; nothing when it does not
// check or the packet's own length is below 4 or beyond its segment.
std::optional<Bytes> gwEapReadPacket(std::span<const uint8_t> blob);
// The value of a 0x1003 attribute carrying `packet`.
Bytes gwEapWritePacket(std::span<const uint8_t> packet);

// One turn of a backend.
struct GwEapStep {
  enum class Kind { Request, Success, Failure } kind = Kind::Failure;
  Bytes packet;  // the request, or the 4-byte Success/Failure
  Bytes msk;     // with Success
};

class GwEapBackend {
 public:
  virtual ~GwEapBackend() = default;
  virtual GwEapStep start(const GwEapHello& hello) = 0;
  virtual GwEapStep answer(std::span<const uint8_t> response) = 0;
};

// Requests in order, each with the response it expects (an empty expected
// response takes any); then the final code with the MSK. A response that
// differs from the expected one ends in Failure.
class ScriptedEapBackend final : public GwEapBackend {
 public:
  struct Turn {
    Bytes request;
    Bytes expected;
  };
  ScriptedEapBackend(std::vector<Turn> turns, bool succeed, Bytes msk);
  GwEapStep start(const GwEapHello& hello) override;
  GwEapStep answer(std::span<const uint8_t> response) override;
  const std::vector<Bytes>& responses() const { return responses_; }
  std::optional<GwEapHello> hello() const { return hello_; }

 private:
  GwEapStep next();
  std::vector<Turn> turns_;
  bool succeed_;
  Bytes msk_;
  size_t at_ = 0;
  std::vector<Bytes> responses_;
  std::optional<GwEapHello> hello_;
};

// The binding's message-signer keys as both ends hold them (client to
// server, server to client).
struct GwSignerKeys {
  Bytes clientToServer;
  Bytes serverToClient;
};

// The signer keys after an EAP success, as the client mixes them: above SMR
// 5.15 the compound keys `before` (SHA-384, `updatesBefore` updates so far)
// updated once with the user or device completion label and the MSK, or
// with the label alone without an MSK; at or below 5.15 the legacy keys
// derived from the MSK (X9.63, SHA-1, 64 bytes per direction), or `before`
// unchanged without one.
// The legacy signer keys a binding starts with: MD5 of the seed text and
// each direction's text (what SMR 5.15 and below sign with until a method
// replaces them).
GwSignerKeys gwBuiltInLegacySignerKeys();

GwSignerKeys gwEapSignerKeys(uint32_t smrMinor, bool device, const Bytes& msk, const GwSignerKeys& before,
                             uint32_t updatesBefore = 0);

class GatewayEapCarriage {
 public:
  explicit GatewayEapCarriage(GwEapBackend& backend) : backend_(backend) {}
  // A client message: the attribute the gateway answers with (0x1003), or
  // nothing (a notice, or nothing to answer).
  std::optional<GwAuthAttribute> onClientMessage(const GwAuthMessage& message);
  enum class Outcome { Running, Succeeded, Failed };
  Outcome outcome() const { return outcome_; }
  const Bytes& msk() const { return msk_; }
  uint32_t logoffs() const { return logoffs_; }
  uint32_t releases() const { return releases_; }
  // The hello's kind: 2 for a device, else 1 (0 before the hello).
  uint32_t kind() const { return kind_; }
  // After Success: the signer keys the client now holds (the key or
  // continuity exchange that follows is signed with them).
  GwSignerKeys signerKeys(uint32_t smrMinor, const GwSignerKeys& before, uint32_t updatesBefore = 0) const {
    return gwEapSignerKeys(smrMinor, kind_ == 2, msk_, before, updatesBefore);
  }

 private:
  std::optional<GwAuthAttribute> send(const GwEapStep& step);
  GwEapBackend& backend_;
  bool started_ = false;
  Outcome outcome_ = Outcome::Running;
  Bytes msk_;
  uint32_t logoffs_ = 0;
  uint32_t releases_ = 0;
  uint32_t kind_ = 0;
};

}  // namespace krv::gateway
