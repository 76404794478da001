// The SAML and OIDC user methods: the server's challenge becomes a web
// login the host application runs (prompt type 33 or 34); the assertion or
// response code it returns is sent to the server, then the continuity
// exchange ends the method. The two differ in the challenge layout, the
// record's flag bytes and text places, the answer's attribute, and their
// reasons and origins (WebLoginProfile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/engine/user_methods.h"
#include "core/status.h"

class BndCtx;

// A challenge attribute as read: the two flag bytes (0 or 1) and the texts
// (UTF-8 bytes as the server sent them; SAML has four, OIDC three).
struct WebLoginChallenge {
  uint8_t flag1 = 0;
  uint8_t flag2 = 0;
  std::vector<std::string> texts;
};

// Challenge refusals (reason 45 with the method's origin).
enum class WebLoginParse { Ok, LengthsOverrun, RequiredTextEmpty };

// SAML 0x5003 {.., u8 at 4, flag at 5, four u16 lengths at 6, texts at 14};
// OIDC 0x303 {.., flags at 5 and 6, three u16 lengths at 7, texts at 13}.
// `attribute` holds `length` readable bytes (at least the minimum 14 or 13).
WebLoginParse samlParseChallenge(const uint8_t* attribute, uint32_t length, WebLoginChallenge& out);
WebLoginParse oidcParseChallenge(const uint8_t* attribute, uint32_t length, WebLoginChallenge& out);

// The prompt records (type 33 and 34) for a binding, entity and flush flag.
// A text the server sent without a counted terminator gets one, and its
// length and the offsets behind it count it. 0, or the status of a text
// that does not convert.
Status samlBuildPromptRecord(const WebLoginChallenge& challenge, uint32_t bindingId, uint32_t entityId, uint8_t flush,
                             std::vector<uint8_t>& record);
Status oidcBuildPromptRecord(const WebLoginChallenge& challenge, uint32_t bindingId, uint32_t entityId, uint8_t flush,
                             std::vector<uint8_t>& record);
// The record both machines send: the head, bytes 32 to 35, then per place
// (four) the offset and byte length of its UTF-16 text (0 and 0 for an
// empty place), the texts back to back from 68.
Status webLoginBuildRecord(uint32_t type, const uint8_t bytes32to35[4], const std::string* places[4],
                           uint32_t bindingId, uint32_t entityId, std::vector<uint8_t>& record);
// The flush-browser byte of the binding's next web login: "SamlFlushBrowser"
// stored as 1, a running re-authentication, or the always-prompt mode 1.
uint8_t webLoginFlushFlag(BndCtx& context);

// The answer attributes: 0x5004 {u16, u16 L + 8, u32 L, bytes} and 0x304
// {u16, u16 L + 6, u16 L, bytes}, where the bytes end with the zero L counts.
std::vector<uint8_t> samlResponseAttr(const uint8_t* bytes, uint32_t length);
std::vector<uint8_t> oidcResponseAttr(const uint8_t* bytes, uint32_t length);

// What distinguishes the two machines.
struct WebLoginProfile {
  const char* method;       // "SAML" / "OIDC"
  const char* unit;         // the unit named in the refused-prompt trace
  uint32_t userAuthType;    // 128 / 256
  uint32_t challengeType;   // attribute and message 0x5003 / 0x303
  uint32_t challengeMinimum;
  uint32_t originNoEncryption, originNoPayload, originUnparsable, originNoAttr, originOverrun, originEmptyText,
      originNoRecord, originAnswerNoPayload, originBadAnswer, originNoMemory;
  const char* signingLabel;
  uint32_t responseType;    // 0x5004 / 0x304
  bool connectionStateOn113;
  WebLoginParse (*parse)(const uint8_t*, uint32_t, WebLoginChallenge&);
  Status (*buildRecord)(const WebLoginChallenge&, uint32_t, uint32_t, uint8_t, std::vector<uint8_t>&);
  std::vector<uint8_t> (*responseAttr)(const uint8_t*, uint32_t);
};
const WebLoginProfile& samlProfile();
const WebLoginProfile& oidcProfile();
BaseBindTreeCtx* authMakeWebLoginTreeCtx(BndCtx* context, const WebLoginProfile& profile);
