// The SAML user method: challenge 0x5003 with four texts, the web login of
// prompt type 33, the assertion returned as 0x5004.
#include <cstring>

#include "auth/engine/web_login_machine.h"
#include "crypto/session_labels.h"

namespace saml_machine {

uint16_t samlLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace saml_machine

WebLoginParse samlParseChallenge(const uint8_t* a, uint32_t length, WebLoginChallenge& out) {
  using saml_machine::samlLe16;
  out = {};
  uint32_t sum = 14;
  for (int i = 0; i < 4; ++i) sum += samlLe16(a + 6 + 2 * i);
  if (sum > length) return WebLoginParse::LengthsOverrun;
  if (samlLe16(a + 6) == 0 || samlLe16(a + 8) == 0) return WebLoginParse::RequiredTextEmpty;
  out.flag1 = a[5] ? 1 : 0;
  const uint8_t* text = a + 14;
  for (int i = 0; i < 4; ++i) {
    const uint16_t n = samlLe16(a + 6 + 2 * i);
    out.texts.emplace_back(reinterpret_cast<const char*>(text), n);
    text += n;
  }
  return WebLoginParse::Ok;
}

Status samlBuildPromptRecord(const WebLoginChallenge& c, uint32_t bindingId, uint32_t entityId, uint8_t flush,
                             std::vector<uint8_t>& record) {
  if (c.texts.size() != 4) return kStatusInvalidArg;
  const uint8_t bytes[4] = {1, flush, c.flag1, 0};
  const std::string* places[4] = {&c.texts[0], &c.texts[1], &c.texts[2], &c.texts[3]};
  return webLoginBuildRecord(33, bytes, places, bindingId, entityId, record);
}

std::vector<uint8_t> samlResponseAttr(const uint8_t* bytes, uint32_t length) {
  if (length + 8ull > 0xFFFF) return {};  // the attribute's length word cannot count it
  std::vector<uint8_t> a(8 + length, 0);
  const uint16_t head[2] = {0x5004, static_cast<uint16_t>(length + 8)};
  std::memcpy(a.data(), head, 4);
  std::memcpy(a.data() + 4, &length, 4);
  if (length) std::memcpy(a.data() + 8, bytes, length);
  return a;
}

const WebLoginProfile& samlProfile() {
  static const WebLoginProfile p{"SAML", "auth/samlFSM:527", 128, 0x5003, 14,
                                 200, 432, 444, 451, 463, 470, 511, 596, 612, 629,
                                 krv::session_labels::kSamlUserAuthSigningLabel, 0x5004, false,
                                 samlParseChallenge, samlBuildPromptRecord, samlResponseAttr};
  return p;
}

BaseBindTreeCtx* authMakeSamlTreeCtx(BndCtx* context) { return authMakeWebLoginTreeCtx(context, samlProfile()); }
