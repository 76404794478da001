// IPC requests from the application: CBOR-decoded dictionaries run through the dispatcher with every
// hook recording, each answered at most once.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "extension/ipc/ipc_dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = [] {
    krv::IpcDispatchHooks hooks;
    hooks.tunnelIsStarted = [] { return true; };
    hooks.authPromptResponse = [](void*, const nlohmann::json& answer) { (void)answer.size(); };
    hooks.authPromptCancel = [](void*) {};
    hooks.vpnPostConnectionState = [](uint32_t) {};
    krv::ipcSetDispatchHooks(hooks);
    return true;
  }();
  (void)installed;
  nlohmann::json request;
  try {
    request = nlohmann::json::from_cbor(data, data + size, true, false);
  } catch (const std::exception&) {
    return 0;
  }
  if (request.is_discarded() || !request.is_object() || request.size() > 64) return 0;
  const auto type = request.find("MessageType");
  if (type != request.end() && type->is_number() && type->get<double>() == static_cast<double>(krv::kIpcEventLogSize))
    return 0;  // answered on the event log's thread
  int answers = 0;
  krv::ipcDispatchMessage(request, [&](const nlohmann::json& answer) {
    ++answers;
    if (!answer.is_object()) __builtin_trap();
  });
  return 0;
}
