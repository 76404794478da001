// The OIDC user method: challenge 0x303 with three texts and two flags, the
// web login of prompt type 34, the response code returned as 0x304.
#include <cstring>

#include "auth/engine/web_login_machine.h"
#include "crypto/session_labels.h"

namespace oidc_machine {

// The lengths sit at odd offsets: read byte by byte.
uint16_t oidcLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace oidc_machine

WebLoginParse oidcParseChallenge(const uint8_t* a, uint32_t length, WebLoginChallenge& out) {
  using oidc_machine::oidcLe16;
  out = {};
  uint32_t sum = 13;
  for (int i = 0; i < 3; ++i) sum += oidcLe16(a + 7 + 2 * i);
  if (sum > length) return WebLoginParse::LengthsOverrun;
  if (oidcLe16(a + 7) == 0 || oidcLe16(a + 9) == 0) return WebLoginParse::RequiredTextEmpty;
  out.flag1 = a[5] ? 1 : 0;
  out.flag2 = a[6] ? 1 : 0;
  const uint8_t* text = a + 13;
  for (int i = 0; i < 3; ++i) {
    const uint16_t n = oidcLe16(a + 7 + 2 * i);
    out.texts.emplace_back(reinterpret_cast<const char*>(text), n);
    text += n;
  }
  return WebLoginParse::Ok;
}

Status oidcBuildPromptRecord(const WebLoginChallenge& c, uint32_t bindingId, uint32_t entityId, uint8_t flush,
                             std::vector<uint8_t>& record) {
  if (c.texts.size() != 3) return kStatusInvalidArg;
  const uint8_t bytes[4] = {0, flush, c.flag1, c.flag2};
  // Text 3 takes the fourth place; the third stays empty.
  const std::string none;
  const std::string* places[4] = {&c.texts[0], &c.texts[1], &none, &c.texts[2]};
  return webLoginBuildRecord(34, bytes, places, bindingId, entityId, record);
}

std::vector<uint8_t> oidcResponseAttr(const uint8_t* bytes, uint32_t length) {
  if (length + 6ull > 0xFFFF) return {};  // the attribute's length word cannot count it
  std::vector<uint8_t> a(6 + length, 0);
  const uint16_t head[3] = {0x304, static_cast<uint16_t>(length + 6), static_cast<uint16_t>(length)};
  std::memcpy(a.data(), head, 6);
  if (length) std::memcpy(a.data() + 6, bytes, length);
  return a;
}

const WebLoginProfile& oidcProfile() {
  static const WebLoginProfile p{"OIDC", "auth/oidcFSM:388", 256, 0x303, 13,
                                 194, 320, 332, 339, 350, 357, 372, 468, 484, 500,
                                 krv::session_labels::kOidcUserAuthSigningLabel, 0x304, true,
                                 oidcParseChallenge, oidcBuildPromptRecord, oidcResponseAttr};
  return p;
}

BaseBindTreeCtx* authMakeOidcTreeCtx(BndCtx* context) { return authMakeWebLoginTreeCtx(context, oidcProfile()); }
