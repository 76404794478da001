#include "extension/xpc/xpc_service.h"

#include "platform/access/shared_access.h"

#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "extension/diag/diag_files.h"
#include "extension/ipc/ipc_dispatch.h"
#include "extension/xpc/interface/xpc_values.h"
#include "platform/dispatch/dispatch.h"
#include "platform/plist/property_list.h"
#include "session/extension_state/vpn_extension_info.h"
#include "eventlog/event_record.h"
#include "eventlog/event_service.h"
#include "services/auth/auth_services.h"
#include "services/extension/extension_services.h"
#include "util/trace/log_printf.h"
#include "config/config_store.h"
#include "config/shared_keychain_dictionary.h"

namespace krv {
namespace {

using platform::xpc::Connection;
using platform::xpc::Incoming;
using platform::xpc::SchemaTable;
using platform::xpc::Value;
namespace x = platform::xpc;

constexpr Status kXpcStatusAbsent = makeStatus(0x80000009);
constexpr Status kXpcStatusMismatch = makeStatus(0x80000000);

std::optional<ConfigObjectType> objectTypeFor(uint64_t typeId) {
  switch (typeId) {
    case kXpcTypeString: return ConfigObjectType::String;
    case kXpcTypeData: return ConfigObjectType::Data;
    case kXpcTypeNumber:
    case kXpcTypeBoolean: return ConfigObjectType::Number;
    default: return std::nullopt;
  }
}

std::span<const uint8_t> dataOf(const Value& value) {
  if (x::valueClass(value) != x::kClassData) return {};
  const auto& bytes = value.get_binary();
  return {bytes.data(), bytes.size()};
}

void setConfigOption(const Value& key, const Value& value) {
  if (!key.is_string()) return;
  if (value.is_null()) {
    (void)configStoreRemoveKey(key.get<std::string>());
    return;
  }
  if (const auto object = xpcValueToConfig(value)) (void)configStoreSetObject(key.get<std::string>(), *object);
}

// The event-log files of one diagnostics request, opened for the application.
// The answer of SaveDiagnosticsToZipWithReply:: the listed diagnostic files
// ({fileName, fileHandle}) and the frozen event-log files, their descriptors
// passed along (the files first, as many as one message carries).
void replyDiagnostics(Incoming& call, KRVLogFiles& files) {
  std::vector<int> descriptors;
  Value fileList = Value::array();
  for (const KRVDiagnosticFile& file : files.fileList) {
    Value handle = nullptr;
    if (file.fileHandle >= 0 && descriptors.size() < x::kXpcMaxDescriptors) {
      handle = x::fileHandleValue(static_cast<uint32_t>(descriptors.size()));
      descriptors.push_back(file.fileHandle);
    }
    fileList.push_back(Value{{"fileName", file.fileName}, {"fileHandle", handle}});
  }
  Value handles = Value::array();
  for (const int fd : files.eventLogCache) {
    if (descriptors.size() >= x::kXpcMaxDescriptors) break;
    handles.push_back(x::fileHandleValue(static_cast<uint32_t>(descriptors.size())));
    descriptors.push_back(fd);
  }
  call.reply(Value::array({Value{{"eventLog", handles}, {"fileList", fileList}}}), descriptors);
  for (const KRVDiagnosticFile& file : files.fileList) {
    if (file.fileHandle >= 0) ::close(file.fileHandle);
  }
  for (const int fd : files.eventLogCache) ::close(fd);
}

// A diagnostics request's snapshot: the owner is recorded only when the
// event log really took the snapshot (one held for someone else fails).
struct OwnedSnapshotContext {
  DiagSnapshotContext* inner = nullptr;  // handed on to the diagnostics completion
  // Records the snapshot's owner; false when the connection has ended (or
  // is ending) and nobody is left to give it back.
  std::function<bool()> taken;
};
void onOwnedSnapshot(Status status, const char* const* paths, uint32_t count, void* context) {
  std::unique_ptr<OwnedSnapshotContext> owned(static_cast<OwnedSnapshotContext*>(context));
  if (!owned) return;
  // The owner is known before the reply reaches the application.
  const bool orphaned = !failed(status) && (!owned->taken || !owned->taken());
  diagOnEventLogSnapshot(status, paths, count, owned->inner);
  if (orphaned) evtReleaseSnapshot();  // once its files are open
}

std::mutex& logUploadHandlersLock() {
  static std::mutex m;
  return m;
}
XpcLogUploadHandlers& logUploadHandlersSlot() {
  static XpcLogUploadHandlers h;
  return h;
}
XpcLogUploadHandlers logUploadHandlers() {
  std::lock_guard<std::mutex> g(logUploadHandlersLock());
  return logUploadHandlersSlot();
}

// The descriptor a file-handle argument names (taken from the call), or none.
platform::xpc::Descriptor passedDescriptor(Incoming& call, const Value& argument) {
  const auto index = x::fileHandleIndex(argument);
  if (!index || *index >= call.descriptors.size()) return platform::xpc::Descriptor();
  return std::move(call.descriptors[*index]);
}

}  // namespace

void setXpcLogUploadHandlers(XpcLogUploadHandlers handlers) {
  std::lock_guard<std::mutex> g(logUploadHandlersLock());
  logUploadHandlersSlot() = std::move(handlers);
}

XpcServiceListener::~XpcServiceListener() { stop(); }

bool XpcServiceListener::start(platform::xpc::ListenerOptions options) {
  listener_ = x::Listener::start(
      std::move(options), [this](std::shared_ptr<Connection> connection) { adopt(std::move(connection)); },
      [](const x::PeerIdentity& peer, x::PeerCheck) {
        logPrintf(kExtensionTraceCategory, kEvtLevelWarning, "Refused XPC connection from pid %d uid %u",
                  static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
      });
  return listener_ != nullptr;
}

void XpcServiceListener::stop() {
  listener_.reset();
  std::shared_ptr<Connection> current;
  bool releaseSnapshot = false;
  {
    std::lock_guard lock(mutex_);
    diagnosticsQueue_.reset();  // the next start may run under another dispatcher
    current = std::move(connection_);
    releaseSnapshot = takeSnapshotOwnershipLocked(current);
  }
  if (releaseSnapshot) evtReleaseSnapshot();
  if (current) current->invalidate();
}

void XpcServiceListener::adopt(std::shared_ptr<Connection> connection) {
  logPrintf(kExtensionTraceCategory, kEvtLevelInfo, "Accepting new XPC connection");
  std::weak_ptr<Connection> weak = connection;
  connection->setExportedSchema(xpcExtensionSchema());
  connection->setHandler([this, weak](Incoming& call) {
    if (auto self = weak.lock()) handle(self, call);
  });
  connection->setInvalidationHandler([this, weak] {
    if (auto self = weak.lock()) onInvalidation(self);
  });
  std::shared_ptr<Connection> previous;
  bool releaseSnapshot = false;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(connection_);
    connection_ = connection;
    delegate_.reset();  // each connection has its own location handler
    // The previous connection ends here: a snapshot it took goes with it.
    releaseSnapshot = takeSnapshotOwnershipLocked(previous);
  }
  if (releaseSnapshot) evtReleaseSnapshot();
  previous.reset();
  connection->resume();
}

void XpcServiceListener::onInvalidation(const std::shared_ptr<Connection>& connection) {
  // A snapshot left behind by an application that went away is released,
  // whether or not the connection was still the current one. Ownership and
  // the current connection change together, so a snapshot completing
  // meanwhile either finds the connection gone or is released here.
  bool releaseSnapshot = false;
  bool wasCurrent = false;
  {
    std::lock_guard lock(mutex_);
    releaseSnapshot = takeSnapshotOwnershipLocked(connection);
    if (connection_ == connection) {
      connection_.reset();
      wasCurrent = true;
    }
  }
  if (releaseSnapshot) evtReleaseSnapshot();
  if (!wasCurrent) return;  // an older connection: the current one stays
  logPrintf(kExtensionTraceCategory, kEvtLevelInfo, "Invalidating XPC connection");
  VpnExtensionInfo::setAppPresent(false);
  ipcReportAppPresence(false);
  if (const auto gone = logUploadHandlers().applicationGone) gone();
}

bool XpcServiceListener::snapshotTaken(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  // No longer the current connection: replaced or invalidated, and its end
  // has already given back what it owned.
  if (!connection || connection_ != connection) return false;
  snapshotOwner_ = connection;
  return true;
}

bool XpcServiceListener::takeSnapshotOwnership(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  return takeSnapshotOwnershipLocked(connection);
}

bool XpcServiceListener::takeSnapshotOwnershipLocked(const std::shared_ptr<Connection>& connection) {
  if (!connection || snapshotOwner_.lock() != connection) return false;
  snapshotOwner_.reset();
  return true;
}

std::shared_ptr<Connection> XpcServiceListener::getRemoteClient() {
  std::lock_guard lock(mutex_);
  return connection_;
}

void XpcServiceListener::setLocationDelegate(std::weak_ptr<XpcLocationDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// Writing the dump files takes seconds on a busy machine: it runs on a queue
// of its own, so that the connection's other calls (the application's
// synchronous ones wait two seconds at most) are answered meanwhile, and two
// requests never write the same files at once.
void XpcServiceListener::saveDiagnostics(const std::shared_ptr<Connection>& connection,
                                         std::shared_ptr<Incoming> held) {
  std::weak_ptr<Connection> taker = connection;
  auto work = [this, taker, held] {
    auto request = std::make_unique<OwnedSnapshotContext>();
    request->inner = new DiagSnapshotContext();
    request->inner->files.fileList = diagWriteDiagnosticFiles();
    request->inner->reply = [held](KRVLogFiles& files) { replyDiagnostics(*held, files); };
    request->taken = [this, taker] {
      const auto c = taker.lock();
      return c && snapshotTaken(c);
    };
    const auto directory = getLogDirectory();
    const Status status =
        evtCaptureSnapshot(directory ? directory->c_str() : nullptr, onOwnedSnapshot, request.get());
    if (status == 0 || status == 2) {
      request.release();  // the completion owns it
    } else {
      // Always an answer: the files, without event-log copies.
      std::unique_ptr<DiagSnapshotContext> inner(request->inner);
      replyDiagnostics(*held, inner->files);
    }
  };
  dispatch::QueuePtr queue;
  {
    std::lock_guard lock(mutex_);
    if (!diagnosticsQueue_) {
      if (dispatch::Dispatcher* d = dispatch::processDispatcher())
        diagnosticsQueue_ = d->createSerialQueue("com.korvalis.extension.diagnostics");
    }
    queue = diagnosticsQueue_;
  }
  // Without a dispatcher (or once it stops taking work) the request is
  // answered here, as it always is.
  if (!queue || queue->async(work) != kStatusSuccess) work();
}

void XpcServiceListener::handle(const std::shared_ptr<Connection>& connection, Incoming& call) {
  const std::string& method = call.selector;
  const Value& args = call.arguments;
  if (method == "CopyPersistentConfig:") {
    Value all = Value::object();
    if (const auto store = configCopyAll()) {
      for (const auto& [key, object] : *store) all[key] = configToXpcValue(object);
    }
    call.reply(Value::array({all}));
  } else if (method == "SetPersistentConfigOption:value:") {
    setConfigOption(args[0], args[1]);
  } else if (method == "GetPersistentConfigOption:type:withReply:") {
    Status status = kXpcStatusAbsent;
    Value found = nullptr;
    const auto type = args[1].is_number_unsigned() ? objectTypeFor(args[1].get<uint64_t>()) : std::nullopt;
    if (args[0].is_string()) {
      ConfigObject object;
      const Status read = configStoreGetObject(args[0].get<std::string>(), type.value_or(ConfigObjectType::Number), &object);
      if (read == 0 && type) {
        status = 0;
        found = configToXpcValue(object);
      } else if (read == 0 || read == kXpcStatusMismatch) {
        status = kXpcStatusMismatch;
      }
    }
    call.reply(Value::array({static_cast<int64_t>(static_cast<int32_t>(status)), found}));
  } else if (method == "CheckPersistentConfigOption:withReply:") {
    const Status status = args[0].is_string() ? configStoreHasKey(args[0].get<std::string>()) : kXpcStatusAbsent;
    call.reply(Value::array({static_cast<int64_t>(static_cast<int32_t>(status == 0 ? 0 : kXpcStatusAbsent))}));
  } else if (method == "DeletePersistentConfigOption:") {
    if (args[0].is_string()) (void)configStoreRemoveKey(args[0].get<std::string>());
  } else if (method == "CopySharedKeychainDictionary:") {
    KeychainErrorText error;
    platform::KeychainStatus status = 0;
    const auto dictionary = keychainCopySettingsDictionary(&error, &status);
    call.reply(Value::array({dictionary ? plistToXpcValue(platform::PlistValue(*dictionary)) : Value(nullptr),
                             error ? Value(*error) : Value(nullptr), static_cast<int64_t>(status)}));
  } else if (method == "UpdateSharedKeychainDictionary:withReply:") {
    call.reply(Value::array({static_cast<int64_t>(keychainUpdateSettingsDictionary(dataOf(args[0])))}));
  } else if (method == "AddSharedKeychainDictionary:withReply:") {
    call.reply(Value::array({static_cast<int64_t>(keychainAddSettingsDictionary(dataOf(args[0])))}));
  } else if (method == "SaveDiagnosticsToZipWithReply:") {
    saveDiagnostics(connection, std::make_shared<Incoming>(std::move(call)));
  } else if (method == "initZiplogUploadRequest:filehandle:filePath:") {
    platform::xpc::Descriptor handle = passedDescriptor(call, args[1]);
    const XpcLogUploadHandlers handlers = logUploadHandlers();
    if (handlers.initZiplogUploadRequest && handle.get() >= 0 && args[2].is_string()) {
      const int64_t status = args[0].is_number_integer() ? args[0].get<int64_t>() : 0;
      handlers.initZiplogUploadRequest(status, handle.release(), args[2].get<std::string>());
    }
  } else if (method == "retryFailedUpload:filePath:") {
    platform::xpc::Descriptor handle = passedDescriptor(call, args[0]);
    const XpcLogUploadHandlers handlers = logUploadHandlers();
    if (VpnExtensionInfo::isConnected() && handlers.retryFailedUpload && handle.get() >= 0 && args[1].is_string()) {
      handlers.retryFailedUpload(handle.release(), args[1].get<std::string>());
    }
  } else if (method == "OnLocationUpdate:" || method == "OnAuthorizationStatusChange:" || method == "OnLocationError:") {
    std::shared_ptr<XpcLocationDelegate> delegate;
    {
      std::lock_guard lock(mutex_);
      delegate = delegate_.lock();
    }
    if (!delegate) return;
    if (method == "OnLocationUpdate:") delegate->onLocationChange(args[0]);
    else if (method == "OnLocationError:") delegate->onError(args[0]);
    else if (args[0].is_number()) delegate->onPermissionChange(args[0].get<int32_t>());
  } else if (method == "SendIPC:withReply:") {
    if (ipcIsEndOfEventLogSnapshot(call.arguments[0]) && !takeSnapshotOwnership(connection)) {
      logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Event log snapshot not held by this connection; kept");
      call.reply(Value::array({Value::object()}));
      return;
    }
    auto held = std::make_shared<Incoming>(std::move(call));
    ipcDispatchMessage(held->arguments[0], [held](const nlohmann::json& answer) {
      held->reply(Value::array({answer.is_object() ? answer : Value::object()}));
    });
  } else if (method == "ClearCredentials") {
    (void)authClearCredentials();
  } else if (method == "setConfigurationProfileExists:") {
    VpnExtensionInfo::setProfilePresent(args[0].is_boolean() ? args[0].get<bool>() : args[0].is_number() && args[0].get<double>() != 0);
  } else if (method == "MigrateToSystemExtensionWithZanCfg:keychain:") {
    if (args[0].is_object()) {
      for (const auto& [key, value] : args[0].items()) setConfigOption(Value(key), value);
    }
    if (args[1].is_object()) {
      if (const auto keychain = xpcValueToPlist(args[1])) {
        const auto xml = platform::plistToXml(*keychain);
        (void)keychainAddSettingsDictionary({xml.data(), xml.size()});
      }
    }
  }
}

std::optional<platform::xpc::ListenerOptions> xpcServiceOptionsFromManifest() {
  const std::string manifest = installManifestPath();
  const auto application = x::readInstallManifest(manifest);
  if (!application) return std::nullopt;
  x::ListenerOptions options;
  options.socketPath = xpcServiceSocketPath();
  options.applicationPath = *application;
  options.peerUid = ::getuid();
  std::ifstream file(manifest);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("ApplicationUid=", 0) != 0) continue;
    const std::string digits = line.substr(15);
    if (!digits.empty() && digits.size() < 10 && digits.find_first_not_of("0123456789") == std::string::npos)
      options.peerUid = static_cast<uid_t>(std::stoul(digits));
  }
  // The application reaches the folder and the socket through its user's primary group.
  options.accessGroup = platform::access::primaryGroupOf(options.peerUid);
  return options;
}

XpcServiceListener& xpcServiceListener() {
  static XpcServiceListener listener;
  return listener;
}

std::chrono::milliseconds& xpcAppCallBound() {
  static std::chrono::milliseconds bound{2000};
  return bound;
}

}  // namespace krv
