#include "auth/engine/method_builders.h"

#include <cstring>

#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/leap_core.h"
#include "base/text/utf.h"

namespace method_builders {

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Sends one attribute (after the SMR version when due) as message `id`.
Status sendOne(BndCtx& c, std::vector<uint8_t>& attribute, uint32_t id) {
  AuthMsgAttrTable table;
  uint8_t smr[8];
  authMsgAddSmrVersion(c, smr, table);
  authMsgAddAttribute(table, attribute.data(), 0);
  uint8_t* message = nullptr;
  const Status s = authMsgBuild(c, table, &message, 0);
  if (s != kStatusSuccess) return s;
  return authMsgSend(c, message, id);
}

std::string utf8Of(const char16_t* text, size_t units) {
  size_t needed = 0;
  if (utf16ToUtf8(text, units, nullptr, 0, &needed, false) != kStatusSuccess && needed == 0) return {};
  std::string out(needed, '\0');
  if (utf16ToUtf8(text, units, out.data(), out.size(), &needed, false) != kStatusSuccess) return {};
  out.resize(needed);
  return out;
}

}  // namespace method_builders

using namespace method_builders;

std::vector<uint8_t> authNtlmResponseAttr(const uint8_t* data, uint16_t length) {
  std::vector<uint8_t> a;
  put16(a, 4);
  put16(a, length + 6u);
  put16(a, length);
  if (length) a.insert(a.end(), data, data + length);
  return a;
}

std::vector<uint8_t> authCommonBlobAttr(uint16_t type, uint16_t kind, const std::string& user,
                                        const std::vector<uint8_t>& segment) {
  const uint32_t header = static_cast<uint32_t>((user.size() + 11) & ~size_t{1});
  const uint32_t blobLength = header + static_cast<uint32_t>(segment.size());
  std::vector<uint8_t> a;
  put16(a, type);
  put16(a, blobLength + 8);
  put32(a, blobLength);
  put32(a, blobLength);
  put16(a, kind);
  put16(a, header);
  put16(a, static_cast<uint32_t>(user.size()));
  a.insert(a.end(), user.begin(), user.end());
  a.resize(8 + header, 0);
  a.insert(a.end(), segment.begin(), segment.end());
  return a;
}

std::vector<uint8_t> authLeapSegment(uint8_t code, uint8_t identifier, const uint8_t* bytes, uint8_t count,
                                     const std::string& user) {
  const uint32_t eapLength = 8 + count + static_cast<uint32_t>(user.size());
  const uint32_t padded = (eapLength + 1) & ~1u;
  std::vector<uint8_t> s;
  put16(s, 2);
  put16(s, 10 + padded);
  put16(s, 1);
  put16(s, padded + 4);
  put16(s, eapLength);
  s.push_back(code);
  s.push_back(identifier);
  s.push_back(static_cast<uint8_t>(eapLength >> 8));
  s.push_back(static_cast<uint8_t>(eapLength));
  s.push_back(17);
  s.push_back(1);
  s.push_back(0);
  s.push_back(count);
  s.insert(s.end(), bytes, bytes + count);
  s.insert(s.end(), user.begin(), user.end());
  s.resize(10 + padded, 0);
  return s;
}

std::vector<uint8_t> authLeapHelloAttr(const std::string& user) {
  const uint32_t eapLength = 5 + static_cast<uint32_t>(user.size());
  const uint32_t padded = (eapLength + 1) & ~1u;
  if (user.empty() || 18 + ((user.size() + 11) & ~size_t{1}) + padded > 0xFFFF) return {};
  std::vector<uint8_t> s;
  put16(s, 2);
  put16(s, 10 + padded);
  put16(s, 1);
  put16(s, padded + 4);
  put16(s, eapLength);
  s.push_back(2);
  s.push_back(0);
  s.push_back(static_cast<uint8_t>(eapLength >> 8));
  s.push_back(static_cast<uint8_t>(eapLength));
  s.push_back(1);
  s.insert(s.end(), user.begin(), user.end());
  s.resize(10 + padded, 0);
  return authCommonBlobAttr(0x402, 2, user, s);
}

std::vector<uint8_t> authPapSegment(const std::string& text) {
  const uint32_t size = static_cast<uint32_t>(text.size()) + 1;  // with a terminator
  const uint32_t length = ((size + 2) & ~1u) + 4;
  std::vector<uint8_t> s;
  put16(s, 1);
  put16(s, length);
  put16(s, static_cast<uint32_t>(text.size()));
  s.insert(s.end(), text.begin(), text.end());
  s.resize(length, 0);
  return s;
}

std::vector<uint8_t> authEapNoticeAttr(const BndCtx& c, bool logoff) {
  std::vector<uint8_t> a;
  const bool above5_10 = c.smrMajor > 5 || (c.smrMajor == 5 && c.smrMinor > 10);
  if (above5_10) {
    put16(a, logoff ? 0x8014 : 0x8015);
    put16(a, 6);
    put16(a, c.userCredentialType == 8 ? 13 : (c.eapFlagB == 0 ? 6 : 26));
  } else {
    put16(a, logoff ? 0x1014 : 0x1015);
    put16(a, 6);
    put16(a, 0);
  }
  return a;
}

std::vector<uint8_t> authNtlmChangePasswordAttr(const std::u16string& user, const std::u16string& domain,
                                                const uint8_t first516[516], const uint8_t first16[16],
                                                const uint8_t second516[516], const uint8_t second16[16]) {
  const uint32_t userBytes = static_cast<uint32_t>(user.size() + 1) * 2;
  const uint32_t domainBytes = static_cast<uint32_t>(domain.size() + 1) * 2;
  std::vector<uint8_t> a;
  put16(a, 23);
  put16(a, userBytes + domainBytes + 1080 + 2);
  put16(a, userBytes);
  put16(a, domainBytes);
  put16(a, 516);
  put16(a, 16);
  put16(a, 516);
  put16(a, 16);
  for (const std::u16string* s : {&user, &domain}) {
    for (char16_t u : *s) put16(a, u);
    put16(a, 0);
  }
  a.insert(a.end(), first516, first516 + 516);
  a.insert(a.end(), first16, first16 + 16);
  a.insert(a.end(), second516, second516 + 516);
  a.insert(a.end(), second16, second16 + 16);
  // The length word counts two bytes beyond the blocks; they are sent as
  // zeros so that the attribute holds every byte its length announces.
  a.resize(userBytes + domainBytes + 1080 + 2, 0);
  return a;
}

Status authNtlmSendResponse(BndCtx& c, uint16_t length, const uint8_t* data) {
  std::vector<uint8_t> a = authNtlmResponseAttr(data, data ? length : 0);
  return sendOne(c, a, 4);
}

Status authEapSendLogoff(BndCtx& c) {
  std::vector<uint8_t> a = authEapNoticeAttr(c, true);
  return sendOne(c, a, 0x1014);
}

Status authEapSendRelease(BndCtx& c) {
  std::vector<uint8_t> a = authEapNoticeAttr(c, false);
  return sendOne(c, a, 0x1015);
}

Status authSecurIdSendPromptResponse(BndCtx& c, const char16_t* text, uint32_t length) {
  std::string passcode = text ? utf8Of(text, length) : std::string();
  const std::string user = utf8Of(c.qualifiedName.data(), c.qualifiedName.size());
  std::vector<uint8_t> segment = authPapSegment(passcode);
  std::vector<uint8_t> a = authCommonBlobAttr(0x81B, 1, user, segment);
  // The text sent is kept for the accept (mixed into the compound signer).
  c.userMethodValues().setSecurIdText(reinterpret_cast<const uint8_t*>(passcode.data()), passcode.size());
  const Status s = sendOne(c, a, 0x81B);
  std::memset(a.data(), 0, a.size());
  std::memset(segment.data(), 0, segment.size());
  std::memset(passcode.data(), 0, passcode.size());
  return s;
}

Status authNtlmSendChangePassword(BndCtx& c, const std::u16string& user, const std::u16string& domain,
                                  const uint8_t first516[516], const uint8_t first16[16], const uint8_t second516[516],
                                  const uint8_t second16[16]) {
  std::vector<uint8_t> a = authNtlmChangePasswordAttr(user, domain, first516, first16, second516, second16);
  const Status s = sendOne(c, a, 23);
  std::memset(a.data(), 0, a.size());
  return s;
}
