#include "platform/keychain/certificate_items.h"

#include <openssl/sha.h>

#include <cstring>

#include "platform/files/private_files.h"
#include "platform/files/record_codec.h"
#include "platform/keychain/openssl_objects.h"

namespace krv::platform {

namespace {

constexpr uint8_t kRefMagic[4] = {'K', 'R', 'V', 'R'};
constexpr uint8_t kRefVersion = 1;

}  // namespace

CertificateDigest certificateDigest(std::span<const uint8_t> der) {
  CertificateDigest digest{};
  SHA256(der.data(), der.size(), digest.data());
  return digest;
}

std::string digestName(const CertificateDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

PersistentRef encodePersistentRef(KeychainItemKind kind, const std::string& accessGroup,
                                  const CertificateDigest& digest) {
  RecordWriter w;
  w.raw(kRefMagic, 4);
  w.u8(kRefVersion);
  w.u8(static_cast<uint8_t>(kind));
  w.block(accessGroup.data(), accessGroup.size());
  w.raw(digest.data(), digest.size());
  return std::move(w.bytes());
}

bool decodePersistentRef(std::span<const uint8_t> reference, DecodedRef* out) {
  RecordReader r(reference);
  std::span<const uint8_t> magic, digest;
  uint8_t version = 0, kind = 0;
  std::string group;
  if (!r.raw(4, &magic) || std::memcmp(magic.data(), kRefMagic, 4) != 0 || !r.u8(&version) ||
      version != kRefVersion || !r.u8(&kind) ||
      (kind != static_cast<uint8_t>(KeychainItemKind::Certificate) &&
       kind != static_cast<uint8_t>(KeychainItemKind::Identity)) ||
      !r.text(&group) || !isSafePathComponent(group) || !r.raw(32, &digest) || r.remaining() != 0) {
    return false;
  }
  out->kind = static_cast<KeychainItemKind>(kind);
  out->accessGroup = std::move(group);
  std::memcpy(out->digest.data(), digest.data(), 32);
  return true;
}

bool isCertificateDer(std::span<const uint8_t> der) { return decodeCertificate(der) != nullptr; }

bool identityKeyMatches(const KeychainIdentity& identity) {
  auto cert = decodeCertificate(identity.certificate);
  const auto key = identity.privateKey.bytes();
  if (!cert || key.empty() || key.size() > static_cast<size_t>(INT32_MAX)) return false;
  const unsigned char* p = key.data();
  PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.size())));
  const bool matches = pkey && X509_check_private_key(cert.get(), pkey.get()) == 1;
  ERR_clear_error();
  return matches;
}

}  // namespace krv::platform
