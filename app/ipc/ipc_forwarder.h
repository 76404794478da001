// KRVIpcForwarder: hands one IPC message to the extension (SendIPC:withReply:
// through an asynchronous proxy of KRVXPCClient) and brings the reply back to
// the main queue, where response handlers run in the order the replies
// arrived. Stateless; replies are matched to requests only by the handler
// each call captures, with no identifier and no time-out.
//
// An IpcSink installed with setIpcSink takes the messages instead of the
// extension's service: the models' tests install the one test double
// (tests/fixtures/fake_ipc_sink.h) to see every message and answer it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/xpc/xpc_frame.h"

namespace krv::app {

inline constexpr char kKRVErrorDomain[] = "com.korvalis.Tessaru.ErrorDomain";

// An error handed back through an out-argument.
struct KRVError {
  std::string domain;
  int code = 0;
  std::string localizedDescription;
};

// The reply dictionary of an IPC message (null when the extension sent none).
using IpcResponse = std::function<void(const platform::xpc::Value& reply)>;

// Where messages go in place of the extension's service. Same contract as
// KRVIpcForwarder::sendMessage; responses are run on the main queue.
class IpcSink {
 public:
  virtual ~IpcSink() = default;
  virtual bool send(const platform::xpc::Value& message, KRVError* error, IpcResponse response) = 0;
};
// Null restores the extension's service.
void setIpcSink(std::shared_ptr<IpcSink> sink);

class KRVIpcForwarder {
 public:
  KRVIpcForwarder() = delete;

  // True when the message was handed to the extension's proxy. False when no
  // proxy could be had (the extension is not present or cannot be reached):
  // `error` (when given) is filled and `response` is never called. A message
  // whose transport fails after the hand-over gets no reply, only the warning
  // "Error sending VPN IPC <description>".
  static bool sendMessage(const platform::xpc::Value& message, KRVError* error, IpcResponse response);
};

}  // namespace krv::app
