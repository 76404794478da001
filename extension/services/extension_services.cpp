#include "extension/services/extension_services.h"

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
