// The LEAP and SecurID PAP message builders: the client's LEAP response,
// its own challenge, the check of the server's response with the accept or
// reject, and the SecurID response with the stored passcode.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/leap_core.h"
#include "auth/engine/method_builders.h"
#include "auth/engine/method_events.h"
#include "crypto/random.h"

namespace method_builders {
Status sendOne(BndCtx& c, std::vector<uint8_t>& attribute, uint32_t id);
std::string utf8Of(const char16_t* text, size_t units);
}  // namespace method_builders

namespace leap_securid_builders {

using method_builders::sendOne;
using method_builders::utf8Of;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(le16(p) | (le16(p + 2) << 16)); }

// The user entity's stored secret (password or passcode), up to 256 units;
// empty when there is none.
struct StoredSecret {
  char16_t units[257] = {};
  char16_t user[257] = {};
  char16_t domain[257] = {};
  uint32_t length = 0;
  explicit StoredSecret(uint32_t entity) {
    if (authEntityTable().authEntityGetCredentials(entity, user, 257, domain, 257, units, 257) != kStatusSuccess)
      units[0] = 0;
    units[256] = 0;
    while (units[length]) ++length;
  }
  ~StoredSecret() {
    OPENSSL_cleanse(units, sizeof units);
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(domain, sizeof domain);
  }
};

uint32_t userEntityOf(const BndCtx& c) { return c.userEntity != 0xFFFFFFFFu ? c.userEntity : c.credentialEntity; }

std::string userNameOf(const BndCtx& c) { return utf8Of(c.qualifiedName.data(), c.qualifiedName.size()); }

// The four-byte {type, 6, 0} answer.
Status sendVerdict(BndCtx& c, uint16_t type) {
  std::vector<uint8_t> a = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 6, 0, 0, 0};
  return sendOne(c, a, type);
}

}  // namespace leap_securid_builders

namespace lsb = leap_securid_builders;

const uint8_t* authLeapServerPacket(const uint8_t* attribute, uint8_t count) {
  if (!attribute) return nullptr;
  // Everything read lies inside the attribute (its length word, which the
  // codec checked against the message) and inside the blob's own length.
  const uint32_t attributeLength = authAttrLength(attribute);
  if (attributeLength < 12) return nullptr;
  const uint8_t* blob = attribute + 8;
  const uint32_t total = std::min<uint32_t>(lsb::le32(blob), attributeLength - 8);
  const uint32_t header = lsb::le16(blob + 6);
  if (header + 18u > total) return nullptr;
  const uint8_t* segment = blob + header;
  const uint16_t segmentLength = lsb::le16(segment + 2);
  if (lsb::le16(segment) != 2 || segmentLength < 18 || segmentLength > total - header) return nullptr;
  const uint8_t* packet = segment + 10;
  const uint32_t eapLength = static_cast<uint32_t>(packet[2] << 8 | packet[3]);
  // The packet must hold the bytes its count announces, not only its head.
  if (eapLength < 11 || eapLength + 10u > segmentLength || eapLength < 8u + count) return nullptr;
  if (packet[4] != 17 || packet[7] != count) return nullptr;
  return packet;
}

Status authLeapSendResponse(BndCtx& c, const uint8_t* serverAttribute) {
  const uint8_t* packet = authLeapServerPacket(serverAttribute, 8);
  if (!packet) return kStatusFail;
  UserMethodValues& v = c.userMethodValues();
  std::memcpy(v.leapServerChallenge.bytes, packet + 8, 8);
  {
    lsb::StoredSecret password(lsb::userEntityOf(c));
    leapNtChallengeResponse(v.leapServerChallenge.bytes, password.units, v.leapClientResponse.bytes);
  }
  std::vector<uint8_t> a = authCommonBlobAttr(
      0x404, 3, lsb::userNameOf(c), authLeapSegment(2, packet[1], v.leapClientResponse.bytes, 24, lsb::userNameOf(c)));
  const Status s = lsb::sendOne(c, a, 0x404);
  OPENSSL_cleanse(a.data(), a.size());
  return s;
}

Status authLeapSendChallenge(BndCtx& c, const uint8_t* serverAttribute) {
  UserMethodValues& v = c.userMethodValues();
  uint8_t challenge[8];
  if (cryptoRandomFill(challenge, 8, true) != kStatusSuccess) return kStatusFail;
  std::memcpy(v.leapClientChallenge.bytes, challenge, 8);
  // The identifier of the server's packet being answered (its accept).
  const uint8_t* blob = serverAttribute + 8;
  const uint8_t identifier = (blob + lsb::le16(blob + 6))[11];
  std::vector<uint8_t> a = authCommonBlobAttr(0x403, 3, lsb::userNameOf(c),
                                              authLeapSegment(1, identifier, challenge, 8, lsb::userNameOf(c)));
  krv::evt::report(krv::auth::EV_SSI_SECURITY_PROTOCOL_CHALLENGE, kEvtLevelDebug, c.bindingIdValue,
                   static_cast<uint32_t>(a.size()));
  return lsb::sendOne(c, a, 0x403);
}

Status authLeapSendReject(BndCtx& c) { return lsb::sendVerdict(c, 0x415); }

bool authLeapCheckServerResponse(BndCtx& c, const uint8_t* serverAttribute) {
  const uint8_t* packet = authLeapServerPacket(serverAttribute, 24);
  if (!packet || packet[0] != 2) return false;
  UserMethodValues& v = c.userMethodValues();
  {
    lsb::StoredSecret password(lsb::userEntityOf(c));
    leapHashNtPasswordHash(v.leapHashHash.bytes, password.units, password.length);
  }
  leapChallengeResponse(v.leapClientChallenge.bytes, v.leapHashHash.bytes, v.leapServerResponse.bytes);
  if (CRYPTO_memcmp(v.leapServerResponse.bytes, packet + 8, 24) != 0) {
    krv::evt::report(krv::auth::EV_SSI_RADIUS_LEAP_BAD_RESPONSE, kEvtLevelWarning, c.bindingIdValue);
    OPENSSL_cleanse(v.leapSessionKey.bytes, 16);
    authLeapSendReject(c);
    return false;
  }
  lsb::sendVerdict(c, 0x414);
  leapSessionKey(v.leapSessionKey.bytes, v.leapHashHash.bytes, v.leapClientChallenge.bytes,
                 v.leapServerResponse.bytes, v.leapServerChallenge.bytes, v.leapClientResponse.bytes);
  return true;
}

Status authSecurIdSendResponse(BndCtx& c) {
  std::string passcode;
  {
    lsb::StoredSecret stored(lsb::userEntityOf(c));
    if (stored.length) passcode = lsb::utf8Of(stored.units, stored.length);
  }
  UserMethodValues& v = c.userMethodValues();
  v.setSecurIdText(reinterpret_cast<const uint8_t*>(passcode.data()), passcode.size());
  std::vector<uint8_t> segment = authPapSegment(passcode);
  std::vector<uint8_t> a = authCommonBlobAttr(0x804, 1, lsb::userNameOf(c), segment);
  const Status s = lsb::sendOne(c, a, 0x804);
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(segment.data(), segment.size());
  OPENSSL_cleanse(passcode.data(), passcode.size());
  return s;
}
