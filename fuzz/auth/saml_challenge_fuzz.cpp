// A server message (u32 body length, six bytes, body) as the SAML machine
// takes its challenge: parsed, attribute 0x5003 found, its lengths checked
// against the attribute and the prompt record built. The record must count
// itself: its data length, and every text place inside it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/web_login_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(data, data + size);
  AuthMsgAttrTable table;
  if (authMsgParse(1, message.data(), static_cast<uint32_t>(message.size()), table, false) != 0) return 0;
  const uint8_t* a = authMsgFindAttribute(table, 0x5003, 14);
  if (!a) return 0;
  WebLoginChallenge challenge;
  if (samlParseChallenge(a, authAttrLength(a), challenge) != WebLoginParse::Ok) return 0;
  std::vector<uint8_t> record;
  if (samlBuildPromptRecord(challenge, 1, 2, 1, record) != 0) return 0;
  auto word = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, record.data() + at, 4);
    return v;
  };
  if (record.size() < 68 || word(0) != 33 || word(24) + 28 != record.size()) __builtin_trap();
  for (size_t place = 0; place < 4; ++place) {
    const uint64_t offset = word(36 + 8 * place), bytes = word(40 + 8 * place);
    if (bytes % 2 != 0 || (bytes && (offset < 68 || offset + bytes > record.size()))) __builtin_trap();
    // Every text the host reads ends with a zero unit.
    if (bytes && (record[offset + bytes - 1] != 0 || record[offset + bytes - 2] != 0)) __builtin_trap();
  }
  return 0;
}
