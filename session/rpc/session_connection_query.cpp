#include "session/rpc/session_connection_query.h"

#include <memory>

#include "transport/engine/hvx_snapshot.h"
#include "services/hvx/hvx_services.h"
#include "services/session/client_device.h"

namespace {

constexpr uint32_t kQueryConnectionRecord = 4;
constexpr uint32_t kSecurityCompression = 0x8;  // ulSecurityFlags: compression negotiated
constexpr uint32_t kSlowLink = 0x80;            // ulFlags2: automatic compression compresses

}  // namespace

Status sessionQueryConnectionExport(const ClientDevice* device, krv::hvx::HvxConnectionExport* out) {
  if (!device || !out || device->connectionHandle == 0) return kStatusFail;
  uint32_t handle = device->connectionHandle;
  Status status = 0;
  uint32_t consumed = 0, length = 0;
  const Status s =
      hvxQueryInformation(kQueryConnectionRecord, &status, 4, &consumed, &handle, sizeof *out, &length, out);
  if (failed(s)) return s;
  if (failed(status)) return status;
  return length == sizeof *out ? kStatusSuccess : kStatusFail;
}

Status sessionQueryConnectionAddresses(ClientDevice* device, SilSockAddress* server, SilSockAddress* local) {
  if (!device) return kStatusInvalidArg;
  auto record = std::make_unique<krv::hvx::HvxConnectionExport>();
  if (succeeded(sessionQueryConnectionExport(device, record.get()))) {
    if (server) *server = record->fields.sPeerAddress;
    if (local) *local = record->fields.sSourceAddress;
  } else {
    if (server) *server = device->serverAddress;
    if (local) *local = SilSockAddress{};
  }
  return kStatusSuccess;
}

ClientSessionInfo sessionInfoFromConnection(const krv::hvx::HvxConnectionExport& record) {
  const krv::hvx::HvxSnapshotFixed& f = record.fields;
  ClientSessionInfo info{};
  info.compressionEnabled = (f.ulSecurityFlags & kSecurityCompression) ? 1 : 0;
  info.autoCompressionEnabled = f.ulAutoCompressionEnabled ? 1 : 0;
  info.autoCompressionCurrent = info.compressionEnabled && info.autoCompressionEnabled && (f.ulFlags2 & kSlowLink) ? 1 : 0;
  info.securityClass = f.dpClass;
  return info;
}
