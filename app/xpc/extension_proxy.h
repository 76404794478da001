// KRVXPCExtensionProxy: a proxy of the extension's service (the 18 methods of
// KRVXPCExtensionProtocol) over one connection, handed out by KRVXPCClient.
//
// A synchronous proxy returns from a call with a reply only after the reply
// handler has run, or after its error handler has run instead (the reply did
// not come within the client's bound, the connection broke, or the reply did
// not match the method's schema); an asynchronous one returns at once and
// runs the reply handler on the connection's queue. Calls without a reply are
// sent and return at once. Every reply is checked against the extension's
// schema before a handler sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/xpc/xpc_connection.h"

namespace krv::app {

// Why a call through a proxy failed.
struct XpcProxyError {
  platform::xpc::CallStatus status = platform::xpc::CallStatus::Invalidated;
  bool badReply = false;  // a reply that the method's schema refuses
  std::string localizedDescription() const;
};

class KRVXPCExtensionProxy {
 public:
  using ErrorHandler = std::function<void(const XpcProxyError&)>;
  using Value = platform::xpc::Value;

  KRVXPCExtensionProxy(std::shared_ptr<platform::xpc::Connection> connection, bool synchronous,
                       std::chrono::milliseconds bound, ErrorHandler onError);

  bool isSynchronous() const { return synchronous_; }

  void CopyPersistentConfig(std::function<void(const Value& dictionary)> reply);
  void SetPersistentConfigOption(const std::string& keyPath, const Value& value);
  void GetPersistentConfigOption(const std::string& keyPath, uint64_t type,
                                 std::function<void(int32_t status, const Value& value)> reply);
  void CheckPersistentConfigOption(const std::string& keyPath, std::function<void(int32_t status)> reply);
  void DeletePersistentConfigOption(const std::string& keyPath);
  // The dictionary (null for none), the error text (null for none) and the status.
  void CopySharedKeychainDictionary(
      std::function<void(const Value& dictionary, const Value& errorText, int32_t status)> reply);
  void UpdateSharedKeychainDictionary(std::span<const uint8_t> data, std::function<void(int32_t status)> reply);
  void AddSharedKeychainDictionary(std::span<const uint8_t> data, std::function<void(int32_t status)> reply);
  // The reply's record and the descriptors that came with it.
  void SaveDiagnosticsToZipWithReply(
      std::function<void(const Value& logFiles, std::vector<platform::xpc::Descriptor>& descriptors)> reply);
  // The descriptor is sent and stays the caller's.
  void initZiplogUploadRequest(int32_t status, int fileHandle, const std::string& filePath);
  void retryFailedUpload(int fileHandle, const std::string& filePath);
  void OnLocationUpdate(const Value& locations);
  void OnAuthorizationStatusChange(int32_t status);
  void OnLocationError(const Value& error);
  void SendIPC(const Value& message, std::function<void(const Value& reply)> reply);
  void ClearCredentials();
  void setConfigurationProfileExists(bool exists);
  void MigrateToSystemExtensionWithZanCfg(const Value& configuration, const Value& keychain);

 private:
  using RawReply = std::function<void(Value& arguments, std::vector<platform::xpc::Descriptor>& descriptors)>;
  void call(const char* selector, Value arguments, RawReply reply, const std::vector<int>& descriptors = {});
  void send(const char* selector, Value arguments, const std::vector<int>& descriptors = {});
  void fail(const XpcProxyError& error);

  std::shared_ptr<platform::xpc::Connection> connection_;
  bool synchronous_;
  std::chrono::milliseconds bound_;
  ErrorHandler onError_;
};

}  // namespace krv::app
