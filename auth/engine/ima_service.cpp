#include "auth/engine/ima_service.h"

#include <openssl/crypto.h>

#include <cstring>

#include "auth/engine/auth_events.h"
#include "auth/engine/eap_r3_service.h"
#include "security/client_identity/ima_client_identity.h"
#include "services/auth/auth_services.h"
#include "base/text/secure_string.h"

namespace ima_service {

constexpr uint32_t kHead = sizeof(EapR3MessageHead);

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void set32(uint8_t* p, uint32_t x) { std::memcpy(p, &x, 4); }
uint32_t get32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}
std::vector<uint8_t> head(uint32_t kind, uint32_t bindingId) {
  std::vector<uint8_t> v;
  put32(v, kind);
  put32(v, 0);
  put32(v, bindingId);
  return v;
}
void finish(std::vector<uint8_t>& v) { set32(v.data() + 4, static_cast<uint32_t>(v.size())); }

// Whether [offset, offset + length) lies within a message of `size` bytes.
bool within(uint32_t offset, uint32_t length, uint32_t size) {
  return uint64_t{offset} + length <= size && offset >= kHead;
}

Status post(RequestBlock* m) {
  if (!m) return kStatusNoMemory;
  const Status s = eapR3PostMessage(m);
  if (s < 0) eapR3FreeMessage(m);
  return s < 0 ? s : kStatusSuccess;
}

void postResult(uint32_t code, std::vector<uint8_t>& result) {
  finish(result);
  authPostEvent(code, get32(result.data() + 8), static_cast<uint32_t>(result.size()), result.data());
  OPENSSL_cleanse(result.data(), result.size());
}

std::vector<uint8_t> statusResult(uint32_t kind, uint32_t bindingId, Status status) {
  std::vector<uint8_t> v = head(kind, bindingId);
  put32(v, static_cast<uint32_t>(status));
  v.resize(64, 0);
  return v;
}

}  // namespace ima_service

using namespace ima_service;

Status imaPostVerifyRequest(uint32_t bindingId, const uint8_t* certificate, uint32_t certificateLength,
                            const uint8_t* signature, uint32_t signatureLength, const uint8_t* digest,
                            uint32_t digestLength, uint32_t digestAlgorithm) {
  if (digestAlgorithm != 3 || digestLength != 48 || !digest) return kStatusInvalidArg;
  const uint64_t fixed = kHead + 8 * 4;
  const uint64_t size = fixed + certificateLength + signatureLength + digestLength;
  if (size > 0x100000) return kStatusInvalidArg;
  RequestBlock* m = eapR3AllocMessage(static_cast<uint32_t>(size), kImaServiceVerify, bindingId);
  if (!m) return kStatusNoMemory;
  uint8_t* p = reinterpret_cast<uint8_t*>(eapR3Head(m));
  uint32_t at = static_cast<uint32_t>(fixed);
  const uint32_t fields[8] = {kImaDigestSha384,
                              kImaPaddingPss,
                              at,
                              certificateLength,
                              at + certificateLength,
                              signatureLength,
                              at + certificateLength + signatureLength,
                              digestLength};
  std::memcpy(p + kHead, fields, sizeof fields);
  if (certificateLength) std::memcpy(p + at, certificate, certificateLength);
  if (signatureLength) std::memcpy(p + at + certificateLength, signature, signatureLength);
  std::memcpy(p + at + certificateLength + signatureLength, digest, digestLength);
  return post(m);
}

Status imaPostSignRequest(uint32_t bindingId, const uint8_t* digest, uint32_t digestLength, uint32_t digestAlgorithm) {
  if (digestAlgorithm != 3 || digestLength != 48 || !digest) return kStatusInvalidArg;
  RequestBlock* m = eapR3AllocMessage(kHead + 12 + digestLength, kImaServiceSign, bindingId);
  if (!m) return kStatusNoMemory;
  uint8_t* p = reinterpret_cast<uint8_t*>(eapR3Head(m));
  const uint32_t fields[3] = {kImaDigestSha384, kImaPaddingPss, digestLength};
  std::memcpy(p + kHead, fields, sizeof fields);
  std::memcpy(p + kHead + 12, digest, digestLength);
  return post(m);
}

Status imaPostGetCertificatesRequest(uint32_t bindingId, uint8_t force) {
  RequestBlock* m = eapR3AllocMessage(kHead + 1, kImaServiceGet, bindingId);
  if (!m) return kStatusNoMemory;
  reinterpret_cast<uint8_t*>(eapR3Head(m))[kHead] = force;
  return post(m);
}

Status imaPostReplaceRequest(uint32_t bindingId) { return post(eapR3AllocMessage(kHead, kImaServiceReplace, bindingId)); }
Status imaPostPrepareRequest(uint32_t bindingId) { return post(eapR3AllocMessage(kHead, kImaServicePrepare, bindingId)); }

std::vector<uint8_t> imaBuildVerifyResult(uint32_t bindingId, Status status, bool selfSigned,
                                          const std::u16string& commonName) {
  std::vector<uint8_t> v = head(kImaServiceVerifyResult, bindingId);
  put32(v, static_cast<uint32_t>(status));
  v.push_back(selfSigned ? 1 : 0);
  v.resize(v.size() + 8, 0);
  const uint32_t nameBytes = static_cast<uint32_t>((commonName.size() + 1) * 2);
  put32(v, static_cast<uint32_t>(v.size() + 8));
  put32(v, nameBytes);
  for (char16_t u : commonName) {
    v.push_back(static_cast<uint8_t>(u));
    v.push_back(static_cast<uint8_t>(u >> 8));
  }
  v.push_back(0);
  v.push_back(0);
  finish(v);
  return v;
}

std::vector<uint8_t> imaBuildSignResult(uint32_t bindingId, Status status, const std::vector<uint8_t>& signature) {
  std::vector<uint8_t> v = head(kImaServiceSignResult, bindingId);
  put32(v, static_cast<uint32_t>(status));
  const bool with = status == kStatusSuccess;
  put32(v, with ? static_cast<uint32_t>(signature.size()) : 0);
  if (with) v.insert(v.end(), signature.begin(), signature.end());
  finish(v);
  return v;
}

std::vector<uint8_t> imaBuildGetResult(uint32_t bindingId, Status status, const std::vector<uint8_t>& certificate,
                                       const std::vector<uint8_t>& replacement) {
  std::vector<uint8_t> v = head(kImaServiceGetResult, bindingId);
  put32(v, static_cast<uint32_t>(status));
  const bool with = status == kStatusSuccess;
  const uint32_t at = kHead + 20;
  const uint32_t certLength = with ? static_cast<uint32_t>(certificate.size()) : 0;
  const uint32_t replLength = with ? static_cast<uint32_t>(replacement.size()) : 0;
  put32(v, certLength ? at : 0);
  put32(v, certLength);
  put32(v, replLength ? at + certLength : 0);
  put32(v, replLength);
  if (certLength) v.insert(v.end(), certificate.begin(), certificate.end());
  if (replLength) v.insert(v.end(), replacement.begin(), replacement.end());
  finish(v);
  return v;
}

bool imaReadStatusResult(const uint8_t* m, uint32_t length, Status& out) {
  if (!m || length < kHead + 4 || get32(m + 4) > length) return false;
  out = static_cast<Status>(get32(m + kHead));
  return true;
}

bool imaReadVerifyResult(const uint8_t* m, uint32_t length, ImaVerifyResult& out) {
  out = ImaVerifyResult{};
  if (!m || length < kHead + 21) return false;
  out.status = static_cast<Status>(get32(m + kHead));
  out.selfSigned = m[kHead + 4];
  const uint32_t offset = get32(m + kHead + 13), bytes = get32(m + kHead + 17);
  if (bytes == 0) return true;
  if (!within(offset, bytes, length) || bytes % 2) return false;
  for (uint32_t i = 0; i + 1 < bytes; i += 2) {
    const char16_t u = static_cast<char16_t>(m[offset + i] | (m[offset + i + 1] << 8));
    if (u == 0) break;
    out.commonName.push_back(u);
  }
  return true;
}

bool imaReadSignResult(const uint8_t* m, uint32_t length, ImaSignResult& out) {
  out = ImaSignResult{};
  if (!m || length < kHead + 8) return false;
  out.status = static_cast<Status>(get32(m + kHead));
  const uint32_t n = get32(m + kHead + 4);
  if (!within(kHead + 8, n, length)) return false;
  out.signature.assign(m + kHead + 8, m + kHead + 8 + n);
  return true;
}

bool imaReadGetResult(const uint8_t* m, uint32_t length, ImaGetResult& out) {
  out = ImaGetResult{};
  if (!m || length < kHead + 20) return false;
  out.status = static_cast<Status>(get32(m + kHead));
  const uint32_t co = get32(m + kHead + 4), cl = get32(m + kHead + 8);
  const uint32_t ro = get32(m + kHead + 12), rl = get32(m + kHead + 16);
  if (cl) {
    if (!within(co, cl, length)) return false;
    out.certificate.assign(m + co, m + co + cl);
  }
  if (ro && rl) {
    if (!within(ro, rl, length)) return false;
    out.replacement.assign(m + ro, m + ro + rl);
  }
  return true;
}

namespace ima_service {

void handleVerify(const uint8_t* p, uint32_t size, uint32_t bindingId) {
  Status status = kStatusInvalidArg;
  ImaClientIdentity server;
  std::u16string name;
  bool selfSigned = false;
  if (size >= kHead + 32) {
    const uint32_t algorithm = get32(p + kHead), padding = get32(p + kHead + 4);
    const uint32_t co = get32(p + kHead + 8), cl = get32(p + kHead + 12);
    const uint32_t so = get32(p + kHead + 16), sl = get32(p + kHead + 20);
    const uint32_t dOff = get32(p + kHead + 24), dl = get32(p + kHead + 28);
    if (within(co, cl, size) && within(so, sl, size) && within(dOff, dl, size)) {
      status = server.loadCertificateDer(p + co, cl);
      if (status == kStatusSuccess) status = server.verify(p + dOff, dl, algorithm, padding, p + so, sl);
      if (status == kStatusSuccess) {
        selfSigned = server.isSelfSigned();
        const std::string cn = server.subjectCommonName();
        name = utf8ToU16String(cn.data(), cn.size());
      }
    }
  }
  std::vector<uint8_t> result = imaBuildVerifyResult(bindingId, status, selfSigned, name);
  postResult(static_cast<uint32_t>(AuthEventCode::RETURN_VERIFY_CERT_SIGNATURE), result);
}

void handleSign(const uint8_t* p, uint32_t size, uint32_t bindingId) {
  Status status = kStatusInvalidArg;
  std::vector<uint8_t> signature;
  if (size >= kHead + 12) {
    const uint32_t algorithm = get32(p + kHead), padding = get32(p + kHead + 4), dl = get32(p + kHead + 8);
    if (within(kHead + 12, dl, size)) {
      ImaClientIdentity identity;
      status = imaGetClientIdentity(identity);
      if (status == kStatusSuccess) status = identity.sign(p + kHead + 12, dl, algorithm, padding, signature);
    }
  }
  std::vector<uint8_t> result = imaBuildSignResult(bindingId, status, signature);
  postResult(static_cast<uint32_t>(AuthEventCode::RETURN_MAKE_CERT_SIGNATURE), result);
}

void handleGet(const uint8_t* p, uint32_t size, uint32_t bindingId) {
  const uint8_t force = size > kHead ? p[kHead] : 0;
  ImaClientIdentity inUse, replacement;
  std::vector<uint8_t> certificate, next;
  Status status = imaGetClientIdentity(inUse);
  if (status == kStatusSuccess) status = inUse.certificateDer(certificate);
  const Status replaced = imaGetReplacementIdentity(replacement, force == 1);
  if (replaced == kStatusSuccess) replacement.certificateDer(next);
  if (force == 1) status = replaced;
  std::vector<uint8_t> result = imaBuildGetResult(bindingId, status, certificate, next);
  postResult(static_cast<uint32_t>(AuthEventCode::RETURN_GET_CLIENT_CERTIFICATE), result);
}

}  // namespace ima_service

bool imaServiceDispatch(RequestBlock* m) {
  EapR3MessageHead* h = eapR3Head(m);
  const auto* p = reinterpret_cast<const uint8_t*>(h);
  const uint32_t size = h->size, id = h->context;
  switch (h->kind) {
    case kImaServiceVerify: handleVerify(p, size, id); return true;
    case kImaServiceSign: handleSign(p, size, id); return true;
    case kImaServiceGet: handleGet(p, size, id); return true;
    case kImaServicePrepare: {
      std::vector<uint8_t> r = statusResult(kImaServicePrepareResult, id, imaPreparePendingIdentity());
      postResult(static_cast<uint32_t>(AuthEventCode::RETURN_PREPARE_CLIENT_CERTIFICATE), r);
      return true;
    }
    case kImaServiceReplace: {
      std::vector<uint8_t> r = statusResult(kImaServiceReplaceResult, id, imaCommitReplacementIdentity());
      postResult(static_cast<uint32_t>(AuthEventCode::RETURN_REPLACE_CLIENT_CERTIFICATE), r);
      return true;
    }
    default: return false;
  }
}
