#include "extension/xpc/interface/xpc_interface.h"

#include <cstdlib>

namespace krv {

namespace x = platform::xpc;

namespace {

constexpr uint32_t kNumberClasses = x::kClassNumber | x::kClassBool;

}  // namespace

x::SchemaTable xpcExtensionSchema() {
  const uint32_t plist = x::kClassPlist;
  const uint32_t configValue = x::kClassString | x::kClassData | kNumberClasses;
  const uint32_t ipcValue = x::kClassDictionary | x::kClassString | x::kClassNumber;
  x::SchemaTable table;
  table["CopyPersistentConfig:"] = {{}, true, {plist}};
  table["SetPersistentConfigOption:value:"] = {{x::kClassString, configValue}, false, {}};
  table["GetPersistentConfigOption:type:withReply:"] = {{x::kClassString, x::kClassNumber}, true, {x::kClassNumber, configValue}};
  table["CheckPersistentConfigOption:withReply:"] = {{x::kClassString}, true, {x::kClassNumber}};
  table["DeletePersistentConfigOption:"] = {{x::kClassString}, false, {}};
  table["CopySharedKeychainDictionary:"] = {{}, true, {plist, x::kClassString, x::kClassNumber}};
  table["UpdateSharedKeychainDictionary:withReply:"] = {{x::kClassData}, true, {x::kClassNumber}};
  table["AddSharedKeychainDictionary:withReply:"] = {{x::kClassData}, true, {x::kClassNumber}};
  table["SaveDiagnosticsToZipWithReply:"] = {{}, true, {x::kClassDictionary | x::kClassArray | x::kClassFileHandle | x::kClassString}};
  table["initZiplogUploadRequest:filehandle:filePath:"] = {{x::kClassNumber, x::kClassFileHandle, x::kClassString}, false, {}};
  table["retryFailedUpload:filePath:"] = {{x::kClassFileHandle, x::kClassString}, false, {}};
  table["OnLocationUpdate:"] = {{x::kClassArray | x::kClassDictionary | x::kClassNumber | x::kClassString}, false, {}};
  table["OnAuthorizationStatusChange:"] = {{x::kClassNumber}, false, {}};
  table["OnLocationError:"] = {{x::kClassDictionary | x::kClassString | x::kClassNumber}, false, {}};
  table["SendIPC:withReply:"] = {{ipcValue}, true, {ipcValue}};
  table["ClearCredentials"] = {{}, false, {}};
  table["setConfigurationProfileExists:"] = {{kNumberClasses}, false, {}};
  table["MigrateToSystemExtensionWithZanCfg:keychain:"] = {{plist, plist}, false, {}};
  return table;
}

x::SchemaTable xpcClientSchema() {
  const uint32_t wifiValue = x::kClassDictionary | x::kClassString | kNumberClasses;
  x::SchemaTable table;
  table["setDistanceFilter:"] = {{x::kClassNumber}, false, {}};
  table["getAuthorizationStatus:"] = {{}, true, {x::kClassNumber}};
  table["requestAuthorization"] = {{}, false, {}};
  table["startUpdatingLocation"] = {{}, false, {}};
  table["stopUpdatingLocation"] = {{}, false, {}};
  table["getLastLocation:"] = {{}, true, {x::kClassDictionary | x::kClassNumber}};
  table["serverRequestSaveApplogs"] = {{}, false, {}};
  table["periodicFailedLogUploadRetry"] = {{}, false, {}};
  table["deleteZipLogFile:"] = {{x::kClassString}, false, {}};
  table["startWifiMonitor"] = {{}, false, {}};
  table["stopWifiMonitor"] = {{}, false, {}};
  table["getWifiInfoForInterfaceName:withReply:"] = {{x::kClassString}, true, {wifiValue}};
  return table;
}

std::string extensionServiceRoot() {
  const char* root = std::getenv("KRV_SERVICE_ROOT");
  return root != nullptr && root[0] == '/' ? std::string(root) : std::string("/run/krv");
}

std::string xpcServiceSocketPath() { return extensionServiceRoot() + "/xpc/extension.sock"; }
std::string notificationFolder() { return extensionServiceRoot() + "/notify"; }

std::string installManifestPath() {
  const char* path = std::getenv("KRV_INSTALL_MANIFEST");
  return path != nullptr && path[0] == '/' ? std::string(path) : std::string("/etc/krv/install.manifest");
}

}  // namespace krv
