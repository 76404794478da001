// The host application's side of the authentication prompts, scripted for
// tests until the IPC prompt bridge lands: it finds the prompt records the
// engine sent (notification 28) and answers them through the prompt
// bridge's answer path as the host would: a web login (types 33 and 34)
// with an assertion or code, or an empty answer; a SecurID prompt (types
// 4 to 6) with a passcode or PIN and a status; or the user's cancel, bypass
// or disconnect.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/security/auth_new/engine/auth_events.h"
#include "client/security/auth_new/engine/prompt_bridge.h"

namespace krv::testing {

class ScriptedPromptHost {
 public:
  using Bytes = std::vector<uint8_t>;
  using Notifications = std::vector<std::pair<uint32_t, Bytes>>;

  // The last prompt record of one of the types, or nothing.
  static std::optional<Bytes> lastPrompt(const Notifications& sent, std::initializer_list<uint32_t> types) {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->first != kAuthPromptNotifyKind || it->second.size() < sizeof(AuthPromptRecord)) continue;
      uint32_t type;
      std::memcpy(&type, it->second.data(), 4);
      for (uint32_t t : types)
        if (t == type) return it->second;
    }
    return std::nullopt;
  }

  // A web login's answer: the prompt's head, the event word, the byte length
  // of the text with its terminator at 36 (0: no answer) and the text at 40.
  static Bytes webLoginAnswer(const Bytes& prompt, const std::u16string& text, bool empty = false) {
    Bytes r(40 + (text.size() + 1) * 2, 0);
    std::memcpy(r.data(), prompt.data(), 24);
    const uint32_t dataLength = static_cast<uint32_t>(r.size() - 28);
    std::memcpy(r.data() + 24, &dataLength, 4);
    const uint32_t event = static_cast<uint32_t>(AuthEventCode::TESSARU_DIALOG_CREDS);
    std::memcpy(r.data() + 28, &event, 4);
    const uint32_t bytes = empty ? 0 : static_cast<uint32_t>((text.size() + 1) * 2);
    std::memcpy(r.data() + 36, &bytes, 4);
    std::memcpy(r.data() + 40, text.data(), text.size() * 2);
    return r;
  }
  // A SecurID prompt's answer: the record as sent, with the status and the
  // text at 32.
  static Bytes securIdAnswer(const Bytes& prompt, const std::u16string& text, uint32_t status = 0) {
    Bytes r = prompt;
    std::memcpy(r.data() + 16, &status, 4);
    std::memcpy(r.data() + 32, text.data(), std::min<size_t>(text.size(), 255) * 2);
    return r;
  }
  // The user leaves the prompt: cancel (record type 21), bypass (20) or
  // disconnect (24), for the prompt's binding and entity.
  static Bytes userLeaves(const Bytes& prompt, AuthEventCode how) {
    const uint32_t type = how == AuthEventCode::DLG_USER_BYPASS ? 20 : how == AuthEventCode::DLG_USER_DISCONNECT ? 24 : 21;
    Bytes r(sizeof(AuthPromptRecord) + 4, 0);
    std::memcpy(r.data(), prompt.data(), sizeof(AuthPromptRecord));
    std::memcpy(r.data(), &type, 4);
    const uint32_t dataLength = 4;
    std::memcpy(r.data() + 24, &dataLength, 4);
    return r;
  }
  // Hands an answer to the engine as the IPC answer path does.
  static Status answer(const Bytes& record) {
    return authPromptResponseDispatch(record.data(), static_cast<uint32_t>(record.size()));
  }
};

}  // namespace krv::testing
