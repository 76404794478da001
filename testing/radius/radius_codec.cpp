#include "testing/radius/radius_codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace krv::radius {

Bytes radiusMd5(std::span<const uint8_t> data) {
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Bytes radiusHmacMd5(const std::string& key, std::span<const uint8_t> data) {
  Bytes out(16);
  size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(), data.data(), data.size(), out.data(),
            out.size(), &n);
  return out;
}

namespace {

void radiusPutAttribute(Bytes& packet, uint8_t type, const uint8_t* value, size_t length) {
  packet.push_back(type);
  packet.push_back(static_cast<uint8_t>(length + 2));
  packet.insert(packet.end(), value, value + length);
}

void radiusSetLength(Bytes& packet) {
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
}

}  // namespace

Bytes radiusAccessRequest(uint8_t identifier, const uint8_t authenticator[16], const std::string& secret,
                          const std::string& userName, const Bytes& eapMessage, const Bytes& state) {
  Bytes p = {kAccessRequest, identifier, 0, 0};
  p.insert(p.end(), authenticator, authenticator + 16);
  radiusPutAttribute(p, kAttrUserName, reinterpret_cast<const uint8_t*>(userName.data()), userName.size());
  for (size_t at = 0; at < eapMessage.size(); at += 253) {
    const size_t n = std::min<size_t>(253, eapMessage.size() - at);
    radiusPutAttribute(p, kAttrEapMessage, eapMessage.data() + at, n);
  }
  if (!state.empty()) radiusPutAttribute(p, kAttrState, state.data(), state.size());
  const size_t macAt = p.size() + 2;
  const uint8_t zeros[16] = {};
  radiusPutAttribute(p, kAttrMessageAuthenticator, zeros, 16);
  radiusSetLength(p);
  const Bytes mac = radiusHmacMd5(secret, p);
  std::memcpy(p.data() + macAt, mac.data(), 16);
  return p;
}

std::optional<Bytes> radiusDecryptMppeKey(std::span<const uint8_t> saltAndData, const std::string& secret,
                                          const uint8_t requestAuthenticator[16]) {
  if (saltAndData.size() < 2 + 16 || (saltAndData.size() - 2) % 16 != 0 || !(saltAndData[0] & 0x80))
    return std::nullopt;
  Bytes plain;
  Bytes previous(requestAuthenticator, requestAuthenticator + 16);
  previous.insert(previous.end(), saltAndData.begin(), saltAndData.begin() + 2);
  for (size_t at = 2; at < saltAndData.size(); at += 16) {
    Bytes input(secret.begin(), secret.end());
    input.insert(input.end(), previous.begin(), previous.end());
    const Bytes b = radiusMd5(input);
    for (size_t i = 0; i < 16; ++i) plain.push_back(saltAndData[at + i] ^ b[i]);
    previous.assign(saltAndData.begin() + static_cast<long>(at), saltAndData.begin() + static_cast<long>(at) + 16);
  }
  const size_t keyLength = plain[0];
  if (keyLength + 1 > plain.size()) return std::nullopt;
  Bytes key(plain.begin() + 1, plain.begin() + 1 + static_cast<long>(keyLength));
  OPENSSL_cleanse(plain.data(), plain.size());
  return key;
}

Bytes radiusEncryptMppeKey(const Bytes& key, const std::string& secret, const uint8_t requestAuthenticator[16],
                           uint16_t salt) {
  Bytes plain = {static_cast<uint8_t>(key.size())};
  plain.insert(plain.end(), key.begin(), key.end());
  while (plain.size() % 16) plain.push_back(0);
  Bytes out = {static_cast<uint8_t>(0x80 | (salt >> 8)), static_cast<uint8_t>(salt)};
  Bytes previous(requestAuthenticator, requestAuthenticator + 16);
  previous.insert(previous.end(), out.begin(), out.end());
  for (size_t at = 0; at < plain.size(); at += 16) {
    Bytes input(secret.begin(), secret.end());
    input.insert(input.end(), previous.begin(), previous.end());
    const Bytes b = radiusMd5(input);
    Bytes c(16);
    for (size_t i = 0; i < 16; ++i) c[i] = plain[at + i] ^ b[i];
    out.insert(out.end(), c.begin(), c.end());
    previous = c;
  }
  return out;
}

std::optional<RadiusAnswer> radiusReadAnswer(std::span<const uint8_t> packet, const uint8_t requestAuthenticator[16],
                                             const std::string& secret) {
  if (packet.size() < 20) return std::nullopt;
  const size_t length = static_cast<size_t>(packet[2] << 8 | packet[3]);
  if (length < 20 || length > packet.size()) return std::nullopt;
  Bytes whole(packet.begin(), packet.begin() + static_cast<long>(length));
  // Response Authenticator: MD5(code, id, length, request authenticator, attributes, secret).
  Bytes check = whole;
  std::memcpy(check.data() + 4, requestAuthenticator, 16);
  check.insert(check.end(), secret.begin(), secret.end());
  if (radiusMd5(check) != Bytes(whole.begin() + 4, whole.begin() + 20)) return std::nullopt;
  RadiusAnswer answer;
  answer.code = whole[0];
  answer.identifier = whole[1];
  size_t macAt = 0;
  for (size_t at = 20; at < length;) {
    if (at + 2 > length || whole[at + 1] < 2 || at + whole[at + 1] > length) return std::nullopt;
    RadiusAttribute a{whole[at], Bytes(whole.begin() + static_cast<long>(at) + 2,
                                       whole.begin() + static_cast<long>(at) + whole[at + 1])};
    if (a.type == kAttrMessageAuthenticator) macAt = at + 2;
    if (a.type == kAttrEapMessage) answer.eapMessage.insert(answer.eapMessage.end(), a.value.begin(), a.value.end());
    if (a.type == kAttrState) answer.state = a.value;
    if (a.type == kAttrVendorSpecific && a.value.size() >= 6) {
      const uint32_t vendor = static_cast<uint32_t>(a.value[0]) << 24 | a.value[1] << 16 | a.value[2] << 8 | a.value[3];
      const uint8_t vendorType = a.value[4];
      if (vendor == kVendorMicrosoft && (vendorType == kMsMppeSendKey || vendorType == kMsMppeRecvKey) &&
          a.value[5] + 4u <= a.value.size()) {
        auto key = radiusDecryptMppeKey(std::span(a.value).subspan(6, a.value[5] - 2u), secret,
                                        requestAuthenticator);
        if (!key) return std::nullopt;
        (vendorType == kMsMppeSendKey ? answer.mppeSendKey : answer.mppeRecvKey) = *key;
      }
    }
    answer.attributes.push_back(std::move(a));
    at += whole[at + 1];
  }
  if (macAt) {
    Bytes zeroed = whole;
    std::memcpy(zeroed.data() + 4, requestAuthenticator, 16);
    std::memset(zeroed.data() + macAt, 0, 16);
    if (radiusHmacMd5(secret, zeroed) != Bytes(whole.begin() + static_cast<long>(macAt),
                                               whole.begin() + static_cast<long>(macAt) + 16))
      return std::nullopt;
  } else if (!answer.eapMessage.empty()) {
    return std::nullopt;
  }
  return answer;
}

RadiusClient::RadiusClient(uint16_t port, std::string secret) : port_(port), secret_(std::move(secret)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

RadiusClient::~RadiusClient() {
  if (fd_ >= 0) close(fd_);
}

std::optional<RadiusAnswer> RadiusClient::exchange(const std::string& userName, const Bytes& eapMessage) {
  if (fd_ < 0) return std::nullopt;
  uint8_t authenticator[16];
  RAND_bytes(authenticator, sizeof authenticator);
  const uint8_t id = nextId_++;
  const Bytes request = radiusAccessRequest(id, authenticator, secret_, userName, eapMessage, state_);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A lost datagram on the loopback is rare; resend a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0) {
      uint8_t buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0 || buffer[1] != id) continue;
      auto answer = radiusReadAnswer(std::span(buffer, static_cast<size_t>(n)), authenticator, secret_);
      if (!answer) return std::nullopt;
      state_ = answer->code == kAccessChallenge ? answer->state : Bytes{};
      return answer;
    }
  }
  return std::nullopt;
}

}  // namespace krv::radius
