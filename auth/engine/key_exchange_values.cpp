#include "auth/engine/key_exchange_values.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "crypto/crypto_provider.h"
#include "crypto/digest.h"
#include "crypto/legacy_digest.h"
#include "security/session/cipher_suites.h"

namespace key_exchange_values {

void putU16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void putU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t aliasFor(uint32_t suite) {
  const uint32_t mode = authSuiteCipherModeId(suite);
  const uint32_t cls = authSuiteKeyAgreementClass(suite);
  if (mode == 1 && cls == 1) return 24;
  if (mode == 2 && cls == 2) return 27;
  if (mode == 3) return cls == 2 ? 26 : 25;
  return 0;
}

void writeHead(std::vector<uint8_t>& out, uint16_t type, uint32_t versionAndCount, const std::vector<uint8_t>& entries) {
  out.clear();
  putU16(out, type);
  putU16(out, static_cast<uint32_t>(entries.size() + 8));
  putU32(out, versionAndCount);
  out.insert(out.end(), entries.begin(), entries.end());
}

}  // namespace key_exchange_values

using namespace key_exchange_values;

void keyExchangeAddCapabilityAttr(const BndCtx& c, uint8_t out[8]) {
  const uint8_t bytes[8] = {17, 0, 8, 0, 11, 3, static_cast<uint8_t>(c.keyAgreementClasses), 56};
  std::memcpy(out, bytes, 8);
}

std::vector<uint8_t> keyExchangeSuiteValueText() {
  char text[32] = {};
  std::vector<uint8_t> value;
  if (cryptoProviderVersionText(text, sizeof text, 4) == kStatusSuccess && text[0]) {
    for (const char* p = text; *p; ++p) putU16(value, static_cast<uint8_t>(*p));
  } else {
    putU16(value, 0);
  }
  return value;
}

Status keyExchangeAddSuiteAttr(BndCtx& c, std::vector<uint8_t>& attribute) {
  c_SecHvxConnection* conn = c.connection;
  if (!conn) return kStatusFail;
  if (conn->offerEntries.empty()) {
    const std::vector<uint8_t> text = keyExchangeSuiteValueText();
    std::vector<uint8_t> entries;
    uint32_t count = 0;
    uint32_t chosen[4] = {};
    uint32_t chosenCount = 0;
    for (uint32_t suite : kKeyxOfferSuites) {
      putU32(entries, suite);
      entries.push_back(0);
      entries.push_back(0);
      putU16(entries, 1);
      putU16(entries, static_cast<uint32_t>(text.size() + 6));
      putU32(entries, 1);
      putU16(entries, static_cast<uint32_t>(text.size()));
      entries.insert(entries.end(), text.begin(), text.end());
      ++count;
      const uint32_t alias = aliasFor(suite);
      bool taken = alias == 0;
      for (uint32_t i = 0; i < chosenCount; ++i) taken = taken || chosen[i] == alias;
      if (taken) continue;
      chosen[chosenCount++] = alias;
      putU32(entries, alias);
      entries.push_back(0);
      entries.push_back(0);
      putU16(entries, 1);
      putU16(entries, 10);
      putU32(entries, 2);
      putU16(entries, 4);
      putU32(entries, suite);
      ++count;
    }
    conn->offerVersionAndCount = 1u | (count << 16);
    conn->offerLength = static_cast<uint16_t>(entries.size());
    conn->offerEntries = std::move(entries);
  }
  writeHead(attribute, 45, conn->offerVersionAndCount, conn->offerEntries);
  return kStatusSuccess;
}

// --- KeyValues ------------------------------------------------------------------

namespace {
c_SecHvxConnectionClnt* keyValuesConnection(KeyValues* v) { return static_cast<BndCtx*>(v)->connection; }
}  // namespace

void KeyValues::setKeyExchangeKind(uint32_t v) {
  keyExchangeKind = v;
  if (auto* conn = keyValuesConnection(this)) conn->keyExchangeKind = v;
}
void KeyValues::setEncryptionId(uint32_t v) {
  encryptionId = v;
  if (auto* conn = keyValuesConnection(this)) conn->encryptionId = v;
}
void KeyValues::setRealTimeCipher(uint32_t v) {
  realTimeCipher = v;
  if (auto* conn = keyValuesConnection(this)) conn->realTimeCipher = v;
}
void KeyValues::setKeyExchangeVersion(uint32_t v) {
  keyExchangeVersion = v;
  if (auto* conn = keyValuesConnection(this)) conn->keyExchangeVersion = v;
}

Status KeyValues::legacySign(uint8_t out[16], uint32_t direction, uint32_t sequence, const uint8_t* data,
                             uint32_t length) const {
  const uint8_t* key = legacySigner.key(direction);
  if (!key || legacySigner.keyLength() == 0) return kStatusFail;
  std::vector<uint8_t> signed_(4 + length);
  for (int i = 0; i < 4; ++i) signed_[i] = static_cast<uint8_t>(sequence >> (8 * i));
  if (length) std::memcpy(signed_.data() + 4, data, length);
  uint8_t mac[16];
  const Status s = hmacMd5(key, legacySigner.keyLength(), signed_.data(), static_cast<uint32_t>(signed_.size()), mac);
  if (s != kStatusSuccess) return kStatusFail;
  const uint32_t version = 2;
  std::memcpy(out, &version, 4);
  std::memcpy(out + 4, mac, 8);
  std::memcpy(out + 12, &sequence, 4);
  OPENSSL_cleanse(mac, sizeof mac);
  return kStatusSuccess;
}

Status KeyValues::compoundMac(uint32_t digestAlgorithm, const uint8_t* key, uint32_t keyLength, uint32_t sequence,
                              const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity) {
  if (!key || !keyLength) return kStatusFail;
  std::vector<uint8_t> signed_(4 + length);
  for (int i = 0; i < 4; ++i) signed_[i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
  if (length) std::memcpy(signed_.data() + 4, data, length);
  return Crypto::HMAC::compute(digestAlgorithm, key, keyLength, signed_.data(), static_cast<uint32_t>(signed_.size()),
                               out, capacity, nullptr, 0);
}

bool KeyValues::updateTranscript(const uint8_t* attribute) {
  if (!attribute) return false;
  const uint32_t length = getU16(attribute + 2);
  if (transcriptDigest.empty()) transcriptDigest.assign(48, 0);
  std::vector<uint8_t> input(transcriptDigest);
  input.insert(input.end(), attribute, attribute + length);
  uint8_t digest[48];
  if (Crypto::Digest::compute(Crypto::Digest::kSha384, input.data(), static_cast<uint32_t>(input.size()), digest,
                              sizeof digest, nullptr, 0) != kStatusSuccess)
    return false;
  transcriptDigest.assign(digest, digest + 48);
  return true;
}

bool KeyValues::setHelloBlob(const uint8_t* bytes, uint32_t length) {
  helloBlob.assign(bytes, bytes + length);
  return true;
}

Status KeyValues::buildHelloBlobAttr(std::vector<uint8_t>& attribute) const {
  if (helloBlob.empty()) return kStatusFail;
  attribute.clear();
  putU16(attribute, 54);
  putU16(attribute, static_cast<uint32_t>(helloBlob.size() + 6));
  putU16(attribute, static_cast<uint32_t>(helloBlob.size()));
  attribute.insert(attribute.end(), helloBlob.begin(), helloBlob.end());
  return kStatusSuccess;
}

Status KeyValues::buildSuiteConfirmAttr(std::vector<uint8_t>& attribute) const {
  const auto* conn = static_cast<const BndCtx*>(this)->connection;
  if (!conn || conn->offerEntries.empty()) return kStatusFail;
  writeHead(attribute, 47, conn->offerVersionAndCount, conn->offerEntries);
  return kStatusSuccess;
}

Status KeyValues::checkServerSuiteSelection(const uint8_t* attribute) {
  BndCtx& c = *static_cast<BndCtx*>(this);
  c_SecHvxConnection* conn = c.connection;
  if (!attribute || !conn) return kStatusFail;
  messageSuite = 0;
  realTimeSuite = 0;
  const uint32_t length = getU16(attribute + 2);
  bool ok = length >= 8 && getU32(attribute + 4) == conn->offerVersionAndCount &&
            length - 8 == conn->offerEntries.size() && (conn->offerVersionAndCount >> 16) != 0;
  bool classOne = false, classTwo = false;
  if (ok) {
    // Marks go to a copy first: a refused selection leaves the offer as it was.
    std::vector<uint8_t> marked = conn->offerEntries;
    const uint8_t* server = attribute + 8;
    size_t at = 0;
    while (ok && at < marked.size()) {
      uint8_t* mine = marked.data() + at;
      const uint8_t* theirs = server + at;
      const uint32_t entryLength = 10 + getU16(mine + 8);
      if (at + entryLength > marked.size() || getU32(mine) != getU32(theirs) ||
          getU16(mine + 6) != getU16(theirs + 6) || getU16(mine + 8) != getU16(theirs + 8) ||
          std::memcmp(mine + 10, theirs + 10, entryLength - 10) != 0 || theirs[5] != 0) {
        ok = false;
        break;
      }
      if (theirs[4]) {
        const uint32_t suite = getU32(mine);
        mine[4] = 1;
        if (authSuiteCipherId(suite) != 4) {
          ok = false;
        } else if (authSuiteKeyAgreementClass(suite) == 1) {
          ok = !classOne;
          classOne = true;
          messageSuite = suite;
        } else {
          ok = !classTwo;
          classTwo = true;
          realTimeSuite = suite;
        }
        mine[5] = 1;
      }
      at += entryLength;
    }
    ok = ok && classOne;
    if (ok) conn->offerEntries = std::move(marked);
  }
  if (!ok) {
    c.setErrorCode(45, 1004);
    return kStatusFail;
  }
  return kStatusSuccess;
}
