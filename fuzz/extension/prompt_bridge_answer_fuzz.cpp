// The extension's prompt bridge with outside bytes on both sides: a prompt
// record as the session core delivers it (its dictionary built and stored),
// then an answer dictionary from the application (JSON text) applied to the
// pending request. Byte 0 picks the prompt type, bytes 1-2 the record's
// length; the record follows and the answer takes the rest. Every record
// handed on must lie inside what was built, and nothing may stay pending
// after an answer or a cancel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/engine/prompt_bridge.h"
#include "extension/prompts/auth_prompt_bridge.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/memory_keychain.h"
#include "session/extension_state/vpn_extension_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = [] {
    krv::platform::setProcessKeychain(std::make_shared<krv::platform::MemoryKeychain>());
    krv::setAuthPromptDispatcher([](const uint8_t* record, uint32_t length) {
      if (length < sizeof(AuthPromptRecord)) std::abort();
      uint32_t dataLength;
      std::memcpy(&dataLength, record + 24, 4);
      if (dataLength > length - sizeof(AuthPromptRecord)) std::abort();
      volatile uint8_t sink = record[length - 1];
      (void)sink;
      return kStatusSuccess;
    });
    return true;
  }();
  (void)installed;
  if (size < 3) return 0;
  const uint32_t type = data[0] % 36;
  size_t length = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
  data += 3;
  size -= 3;
  length = std::max<size_t>(length, sizeof(AuthPromptRecord));
  if (length > size + sizeof(AuthPromptRecord)) length = size + sizeof(AuthPromptRecord);
  // The head is built so that the type is the chosen one; the data length and
  // the rest come from the input, so they may disagree with the delivery.
  std::vector<uint8_t> record(length, 0);
  const size_t body = std::min(size, length - 4);
  std::memcpy(record.data() + 4, data, body);
  std::memcpy(record.data(), &type, 4);
  (void)krv::authPromptDictionary(record.data(), record.size());
  (void)krv::authPromptReceived(record.data(), static_cast<uint32_t>(record.size()));
  nlohmann::json answer = nlohmann::json::parse(data + body, data + size, nullptr, false);
  void* pending = VpnExtensionInfo::getPendingAuthRequest();
  if (!answer.is_discarded() && answer.is_object() && answer.value("AuthAction", "") == "AuthActionCancel") {
    krv::handleAuthPromptCancel(pending);
    if (VpnExtensionInfo::getPendingAuthRequest() != nullptr) std::abort();
  } else if (krv::handleAuthPromptResponse(pending, answer) == kStatusSuccess &&
             VpnExtensionInfo::getPendingAuthRequest() != nullptr) {
    std::abort();
  }
  VpnExtensionInfo::resetForTesting();
  return 0;
}
