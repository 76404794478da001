#include "services/extension/extension_services.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace krv {
namespace {

std::atomic<ExtensionServices*>& installed() {
  static std::atomic<ExtensionServices*> services{nullptr};
  return services;
}

ExtensionServices* current() { return installed().load(std::memory_order_acquire); }

}  // namespace

void setExtensionServices(ExtensionServices* services) { installed().store(services, std::memory_order_release); }

void ipcReplyEmpty(const IpcReply& reply) {
  if (reply) reply(nlohmann::json::object());
}

void ipcDispatchMessage(const nlohmann::json& message, const IpcReply& reply) {
  if (ExtensionServices* s = current()) {
    s->ipcDispatchMessage(message, reply);
  } else {
    ipcReplyEmpty(reply);
  }
}

bool ipcIsEndOfEventLogSnapshot(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  const auto type = message.find("MessageType");
  if (type == message.end()) return false;
  if (type->is_number_integer()) return static_cast<int32_t>(type->get<int64_t>()) == 6;
  if (type->is_number_unsigned()) return static_cast<int32_t>(type->get<uint64_t>()) == 6;
  // Within the range of the type only: the dispatcher takes an integral part.
  if (type->is_number_float()) {
    const double value = type->get<double>();
    return value >= 6.0 && value < 7.0;
  }
  return false;
}

void postDarwinNotification(const char* name) {
  if (ExtensionServices* s = current()) s->postDarwinNotification(name);
}

std::optional<std::string> getLogDirectory() {
  ExtensionServices* s = current();
  return s ? s->getLogDirectory() : std::nullopt;
}

void krPluginFinishStartup() {
  if (ExtensionServices* s = current()) s->krPluginFinishStartup();
}

}  // namespace krv
