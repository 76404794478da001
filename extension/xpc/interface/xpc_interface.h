// The local service between the extension and its application, as both programs see it: where the
// service lives, the type identifiers of a typed configuration read, the schema of the extension's
// methods (which the extension exports and against which the application checks every reply) and the
// schema of the application's methods (which the application exports and the extension calls).
#pragma once

#include <cstdint>
#include <string>

#include "platform/xpc/xpc_frame.h"

namespace krv {

// Type identifiers of GetPersistentConfigOption:type:withReply:.
inline constexpr uint64_t kXpcTypeString = 7;
inline constexpr uint64_t kXpcTypeData = 20;
inline constexpr uint64_t kXpcTypeBoolean = 21;
inline constexpr uint64_t kXpcTypeNumber = 22;

// The 18 methods of the extension's service (KRVXPCExtensionProtocol).
platform::xpc::SchemaTable xpcExtensionSchema();
// The 12 methods of the application's service (KRVXPCClientProtocol).
platform::xpc::SchemaTable xpcClientSchema();

// Where the extension's local services live: $KRV_SERVICE_ROOT, else /run/krv. The listener's socket is
// "<root>/xpc/extension.sock" and the notification observers' folder "<root>/notify".
std::string extensionServiceRoot();
std::string xpcServiceSocketPath();
std::string notificationFolder();
// The install manifest naming the application: $KRV_INSTALL_MANIFEST, else /etc/krv/install.manifest.
std::string installManifestPath();

}  // namespace krv
