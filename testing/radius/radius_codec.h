// The test RADIUS client's codec and transport: Access-Requests carrying an
// EAP message (in 253-byte EAP-Message pieces, with State and
// Message-Authenticator), the checks of an answer (Response Authenticator,
// Message-Authenticator), its EAP message reassembled, and the MS-MPPE keys
// of an Access-Accept decrypted. Written on OpenSSL directly; test programs
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krv::radius {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAccessRequest = 1;
constexpr uint8_t kAccessAccept = 2;
constexpr uint8_t kAccessReject = 3;
constexpr uint8_t kAccessChallenge = 11;
constexpr uint8_t kAttrUserName = 1;
constexpr uint8_t kAttrState = 24;
constexpr uint8_t kAttrVendorSpecific = 26;
constexpr uint8_t kAttrEapMessage = 79;
constexpr uint8_t kAttrMessageAuthenticator = 80;
constexpr uint32_t kVendorMicrosoft = 311;
constexpr uint8_t kMsMppeSendKey = 16;
constexpr uint8_t kMsMppeRecvKey = 17;

struct RadiusAttribute {
  uint8_t type = 0;
  Bytes value;
};

// An Access-Request: the attributes given, the EAP message split into
// EAP-Message attributes of at most 253 bytes, the State when given, and the
// Message-Authenticator (HMAC-MD5 over the packet with it zeroed).
Bytes radiusAccessRequest(uint8_t identifier, const uint8_t authenticator[16], const std::string& secret,
                          const std::string& userName, const Bytes& eapMessage, const Bytes& state);

struct RadiusAnswer {
  uint8_t code = 0;
  uint8_t identifier = 0;
  std::vector<RadiusAttribute> attributes;
  Bytes eapMessage;  // the EAP-Message pieces joined
  Bytes state;
  Bytes mppeSendKey, mppeRecvKey;  // decrypted (Access-Accept)
};

// Checks an answer to the request with `requestAuthenticator`: its length,
// its Response Authenticator and its Message-Authenticator (required when it
// carries an EAP message). Nothing when a check fails.
std::optional<RadiusAnswer> radiusReadAnswer(std::span<const uint8_t> packet, const uint8_t requestAuthenticator[16],
                                             const std::string& secret);

// RFC 2548 2.4.2: the salt-encrypted MPPE key (salt, encrypted string) of
// the request's authenticator; the key (its length byte removed) or nothing.
std::optional<Bytes> radiusDecryptMppeKey(std::span<const uint8_t> saltAndData, const std::string& secret,
                                          const uint8_t requestAuthenticator[16]);
// The inverse, for the codec's own checks: salt, then the key with its
// length byte, zero-padded to 16-byte blocks.
Bytes radiusEncryptMppeKey(const Bytes& key, const std::string& secret, const uint8_t requestAuthenticator[16],
                           uint16_t salt);

// HMAC-MD5 and MD5 on OpenSSL.
Bytes radiusHmacMd5(const std::string& key, std::span<const uint8_t> data);
Bytes radiusMd5(std::span<const uint8_t> data);

// A RADIUS client over UDP to 127.0.0.1:port: one EAP exchange turn per call.
class RadiusClient {
 public:
  RadiusClient(uint16_t port, std::string secret);
  ~RadiusClient();
  RadiusClient(const RadiusClient&) = delete;
  RadiusClient& operator=(const RadiusClient&) = delete;
  // Sends the EAP message (with the State of the last Access-Challenge) and
  // returns the checked answer; nothing after a timeout or a bad answer.
  std::optional<RadiusAnswer> exchange(const std::string& userName, const Bytes& eapMessage);

 private:
  int fd_ = -1;
  uint16_t port_;
  std::string secret_;
  uint8_t nextId_ = 1;
  Bytes state_;
};

}  // namespace krv::radius
