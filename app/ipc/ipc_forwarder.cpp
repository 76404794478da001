#include "app/ipc/ipc_forwarder.h"

#include "app/log/event_log.h"
#include "app/xpc/xpc_client.h"
#include "platform/dispatch/dispatch.h"
#include "core/process_slot.h"

namespace krv::app {

namespace {

ProcessSlot<IpcSink>& ipcSinkSlot() {
  static ProcessSlot<IpcSink> slot;
  return slot;
}

}  // namespace

void setIpcSink(std::shared_ptr<IpcSink> sink) { ipcSinkSlot().set(std::move(sink)); }

bool KRVIpcForwarder::sendMessage(const platform::xpc::Value& message, KRVError* error, IpcResponse response) {
  if (const std::shared_ptr<IpcSink> sink = ipcSinkSlot().get()) {
    return sink->send(message, error, std::move(response));
  }
  const auto proxy = KRVXPCClient::sharedInstance().getAsyncRemoteClient([](const XpcProxyError& failure) {
    KRVEventLog::instance().warning("Error sending VPN IPC " + failure.localizedDescription());
  });
  if (!proxy) {
    if (error) *error = KRVError{kKRVErrorDomain, 0, "The system extension is not connected."};
    return false;
  }
  proxy->SendIPC(message, [response = std::move(response)](const platform::xpc::Value& reply) {
    if (!response) return;
    // Replies come on the connection's queue, one at a time: posting each at
    // once keeps their order on the main queue.
    dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
    if (dispatcher == nullptr) return;
    (void)dispatcher->mainQueue()->async([response, reply] { response(reply); });
  });
  return true;
}

}  // namespace krv::app
