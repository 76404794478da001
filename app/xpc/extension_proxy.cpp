#include "app/xpc/extension_proxy.h"

#include "extension/xpc/interface/xpc_interface.h"

namespace krv::app {

namespace x = platform::xpc;
using x::CallResult;
using x::CallStatus;
using x::Value;

namespace {

const x::SchemaTable& extensionSchema() {
  // Kept to the process's end: a connection's thread may still check a reply
  // while the process exits.
  static const x::SchemaTable* const table = new x::SchemaTable(xpcExtensionSchema());
  return *table;
}

// True when the reply is what the method's schema allows.
bool replyFits(const char* selector, const CallResult& result) {
  const auto method = extensionSchema().find(selector);
  if (method == extensionSchema().end()) return false;
  return x::checkArguments(method->second.replyArguments, result.arguments, result.descriptors.size());
}

int32_t statusOf(const Value& value) {
  // The schema admits any number: a status outside 32 bits is read as a failure.
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<int32_t>(n);
    if (n >= 0 && n <= static_cast<int64_t>(UINT32_MAX)) return static_cast<int32_t>(static_cast<uint32_t>(n));
  }
  return static_cast<int32_t>(0x80000000u);
}

Value dataValue(std::span<const uint8_t> data) {
  return Value::binary(Value::binary_t::container_type(data.begin(), data.end()));
}

}  // namespace

std::string XpcProxyError::localizedDescription() const {
  if (badReply) return "The reply from the extension did not match its method.";
  switch (status) {
    case CallStatus::Ok: return "No error.";
    case CallStatus::Refused: return "The extension refused the call.";
    case CallStatus::TimedOut: return "The extension did not reply in time.";
    case CallStatus::Invalidated: break;
  }
  return "The connection to the extension was invalidated.";
}

KRVXPCExtensionProxy::KRVXPCExtensionProxy(std::shared_ptr<x::Connection> connection, bool synchronous,
                                           std::chrono::milliseconds bound, ErrorHandler onError)
    : connection_(std::move(connection)), synchronous_(synchronous), bound_(bound), onError_(std::move(onError)) {}

void KRVXPCExtensionProxy::fail(const XpcProxyError& error) {
  if (onError_) onError_(error);
}

void KRVXPCExtensionProxy::call(const char* selector, Value arguments, RawReply reply,
                                const std::vector<int>& descriptors) {
  if (synchronous_) {
    CallResult result = connection_->callSync(selector, std::move(arguments), bound_, descriptors);
    if (result.status != CallStatus::Ok) return fail({result.status, false});
    if (!replyFits(selector, result)) return fail({CallStatus::Ok, true});
    if (reply) reply(result.arguments, result.descriptors);
    return;
  }
  ErrorHandler onError = onError_;
  connection_->callAsync(
      selector, std::move(arguments),
      [selector, reply = std::move(reply), onError = std::move(onError)](CallResult result) {
        XpcProxyError error{result.status, false};
        if (result.status == CallStatus::Ok && replyFits(selector, result)) {
          if (reply) reply(result.arguments, result.descriptors);
          return;
        }
        if (result.status == CallStatus::Ok) error.badReply = true;
        if (onError) onError(error);
      },
      descriptors);
}

void KRVXPCExtensionProxy::send(const char* selector, Value arguments, const std::vector<int>& descriptors) {
  if (!connection_->send(selector, std::move(arguments), descriptors)) fail({CallStatus::Invalidated, false});
}

void KRVXPCExtensionProxy::CopyPersistentConfig(std::function<void(const Value&)> reply) {
  call("CopyPersistentConfig:", Value::array(), [reply](Value& args, auto&) { reply(args[0]); });
}

void KRVXPCExtensionProxy::SetPersistentConfigOption(const std::string& keyPath, const Value& value) {
  send("SetPersistentConfigOption:value:", Value::array({keyPath, value}));
}

void KRVXPCExtensionProxy::GetPersistentConfigOption(const std::string& keyPath, uint64_t type,
                                                     std::function<void(int32_t, const Value&)> reply) {
  call("GetPersistentConfigOption:type:withReply:", Value::array({keyPath, type}),
       [reply](Value& args, auto&) { reply(statusOf(args[0]), args[1]); });
}

void KRVXPCExtensionProxy::CheckPersistentConfigOption(const std::string& keyPath,
                                                       std::function<void(int32_t)> reply) {
  call("CheckPersistentConfigOption:withReply:", Value::array({keyPath}),
       [reply](Value& args, auto&) { reply(statusOf(args[0])); });
}

void KRVXPCExtensionProxy::DeletePersistentConfigOption(const std::string& keyPath) {
  send("DeletePersistentConfigOption:", Value::array({keyPath}));
}

void KRVXPCExtensionProxy::CopySharedKeychainDictionary(
    std::function<void(const Value&, const Value&, int32_t)> reply) {
  call("CopySharedKeychainDictionary:", Value::array(),
       [reply](Value& args, auto&) { reply(args[0], args[1], statusOf(args[2])); });
}

void KRVXPCExtensionProxy::UpdateSharedKeychainDictionary(std::span<const uint8_t> data,
                                                          std::function<void(int32_t)> reply) {
  call("UpdateSharedKeychainDictionary:withReply:", Value::array({dataValue(data)}),
       [reply](Value& args, auto&) { reply(statusOf(args[0])); });
}

void KRVXPCExtensionProxy::AddSharedKeychainDictionary(std::span<const uint8_t> data,
                                                       std::function<void(int32_t)> reply) {
  call("AddSharedKeychainDictionary:withReply:", Value::array({dataValue(data)}),
       [reply](Value& args, auto&) { reply(statusOf(args[0])); });
}

void KRVXPCExtensionProxy::SaveDiagnosticsToZipWithReply(
    std::function<void(const Value&, std::vector<x::Descriptor>&)> reply) {
  call("SaveDiagnosticsToZipWithReply:", Value::array(),
       [reply](Value& args, std::vector<x::Descriptor>& descriptors) { reply(args[0], descriptors); });
}

void KRVXPCExtensionProxy::initZiplogUploadRequest(int32_t status, int fileHandle, const std::string& filePath) {
  send("initZiplogUploadRequest:filehandle:filePath:", Value::array({status, x::fileHandleValue(0), filePath}),
       {fileHandle});
}

void KRVXPCExtensionProxy::retryFailedUpload(int fileHandle, const std::string& filePath) {
  send("retryFailedUpload:filePath:", Value::array({x::fileHandleValue(0), filePath}), {fileHandle});
}

void KRVXPCExtensionProxy::OnLocationUpdate(const Value& locations) {
  send("OnLocationUpdate:", Value::array({locations}));
}

void KRVXPCExtensionProxy::OnAuthorizationStatusChange(int32_t status) {
  send("OnAuthorizationStatusChange:", Value::array({status}));
}

void KRVXPCExtensionProxy::OnLocationError(const Value& error) { send("OnLocationError:", Value::array({error})); }

void KRVXPCExtensionProxy::SendIPC(const Value& message, std::function<void(const Value&)> reply) {
  call("SendIPC:withReply:", Value::array({message}), [reply](Value& args, auto&) {
    if (reply) reply(args[0]);
  });
}

void KRVXPCExtensionProxy::ClearCredentials() { send("ClearCredentials", Value::array()); }

void KRVXPCExtensionProxy::setConfigurationProfileExists(bool exists) {
  send("setConfigurationProfileExists:", Value::array({exists}));
}

void KRVXPCExtensionProxy::MigrateToSystemExtensionWithZanCfg(const Value& configuration, const Value& keychain) {
  send("MigrateToSystemExtensionWithZanCfg:keychain:", Value::array({configuration, keychain}));
}

}  // namespace krv::app
