#include "session/status/session_snapshot.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>

#include "transport/engine/hvx_snapshot.h"
#include "session/rpc/rpc_engine_thread.h"
#include "services/session/session_pushed_settings.h"
#include "session/settings/session_policy.h"
#include "session/settings/session_settings.h"
#include "session/state/connection_state.h"
#include "services/hvx/hvx_services.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"

namespace {

using krv::hvx::HvxConnectionExport;
using krv::hvx::HvxSnapshotFixed;

constexpr uint32_t kQueryConnectionRecord = 4;
constexpr uint32_t kRecordDeviceInfo = 8;
constexpr uint32_t kRecordSession = 1;
constexpr uint32_t kRecordDevice = 2;
constexpr uint32_t kRecordUser = 11;
constexpr uint32_t kRecordStatistics = 7;

SessionSnapshotSources& sources() {
  static SessionSnapshotSources s;
  return s;
}

uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A writer over the caller's room: records that do not fit are counted, not
// written, and the room goes negative by what they would have needed.
struct SnapshotRoom {
  uint8_t* at;
  int64_t room;
  bool fits(int64_t n) const { return room >= n; }
  void put(const void* bytes, int64_t n) {
    if (fits(n)) {
      std::memcpy(at, bytes, static_cast<size_t>(n));
      at += n;
    }
    room -= n;
  }
  // A part a source wrote itself (n bytes written or needed).
  void took(int64_t n) {
    if (fits(n)) at += n;
    room -= n;
  }
};

bool connectionRecord(uint32_t handle, HvxConnectionExport* out) {
  std::memset(out, 0, sizeof *out);
  if (handle == 0) return false;
  Status status = 0;
  uint32_t consumed = 0, length = 0;
  const Status s = hvxQueryInformation(kQueryConnectionRecord, &status, 4, &consumed, &handle, sizeof *out, &length,
                                       out);
  if (failed(s) || failed(status) || length != sizeof *out) {
    std::memset(out, 0, sizeof *out);
    return false;
  }
  return true;
}

void addUsers(SnapshotRoom& w, ClientDevice* device) {
  std::lock_guard<std::mutex> g(sessionDeviceListLock());
  for (SessionUser* u = device->users; u; u = u->next) {
    const uint32_t nameLength = static_cast<uint32_t>(u->name.size());
    const uint32_t length = (nameLength & ~3u) + 24;
    if (!w.fits(length)) {
      w.room -= length;
      continue;
    }
    SnapshotUserRecordHead head{{kRecordUser, length}, low32(device), u->id};
    uint8_t* start = w.at;
    std::memset(start, 0, length);
    std::memcpy(start, &head, sizeof head);
    std::memcpy(start + sizeof head, u->name.data(), nameLength);
    w.took(length);
  }
}

void addStatistics(SnapshotRoom& w, ClientDevice* device) {
  if (device->connectionHandle == 0) return;
  const int64_t room = w.room - 8;
  const uint32_t n = hvxGetConnectionStatistics(device->connectionHandle, room > 0 ? w.at + 8 : nullptr,
                                                room > 0 ? static_cast<uint32_t>(std::min<int64_t>(room, UINT32_MAX)) : 0);
  if (n == 0) return;
  const SnapshotRecordHeader h{kRecordStatistics, n + 8};
  if (w.fits(int64_t{n} + 8)) std::memcpy(w.at, &h, sizeof h);
  w.took(int64_t{n} + 8);
}

struct SnapshotWork {
  uint8_t* buffer;
  uint32_t size;
  uint32_t filter;
  uint32_t result;
  std::promise<void> done;
};

void snapshotOnEngine(uint64_t work, uint64_t, uint32_t) {
  auto* w = reinterpret_cast<SnapshotWork*>(static_cast<uintptr_t>(work));
  w->result = sessionSnapshotBuild(w->buffer, w->size, w->filter);
  w->done.set_value();
}

const VnicConfigInfo* configOf(ClientDevice* device) {
  if (device) return &device->vnicConfig;
  const SessionSettingsState& st = sessionSettingsState();
  return st.haveApplied ? &st.applied : nullptr;
}

}  // namespace

void setSessionSnapshotSources(SessionSnapshotSources s) { sources() = std::move(s); }

uint32_t sessionSnapshotBuild(uint8_t* buffer, uint32_t size, uint32_t filter) {
  SnapshotRoom w{buffer, buffer ? int64_t{size} : 0};
  const bool full = filter == kSnapshotFull;
  SnapshotSessionRecord* sessionRecord = nullptr;
  if (full) {
    if (w.room >= 9 && sources().deviceInformation) {
      const int64_t n = sources().deviceInformation(w.at + 8, w.room - 8);
      const SnapshotRecordHeader h{kRecordDeviceInfo, static_cast<uint32_t>(n + 8)};
      if (w.fits(n + 8)) std::memcpy(w.at, &h, sizeof h);
      w.took(n + 8);
    } else if (sources().deviceInformation) {
      w.room -= sources().deviceInformation(nullptr, 0) + 8;
    }
    SnapshotSessionRecord r{};
    r.header = {kRecordSession, sizeof r};
    {
      std::lock_guard<std::mutex> g(sessionDeviceListLock());
      r.globalConnState = isSessionCoreReady() ? 1 : 0;
      r.globalBypassTraffic = isGlobalBypassTraffic() ? 1 : 0;
      r.policyBypassTraffic = isPolicyBypassTraffic() ? 1 : 0;
      r.bestBandwidth = sessionPushedSettings().fixupDefaultGateways;
      r.roamEnabled = 1;
      r.filterMulticast = sessionPushedSettings().filterMulticast;
      r.vpnMode = sources().vpnMode ? sources().vpnMode() : 0;
    }
    if (w.fits(sizeof r)) sessionRecord = reinterpret_cast<SnapshotSessionRecord*>(w.at);
    w.put(&r, sizeof r);
    if (sources().identifierRecord) w.took(sources().identifierRecord(w.room > 0 ? w.at : nullptr, w.room));
  }
  uint32_t devices = 0;
  if (ClientDevice* device = clientCurrentDevice()) {
    if (full || filter == kSnapshotAllDevices || filter == device->userIndex) {
      SnapshotDeviceRecord d{};
      d.header = {kRecordDevice, sizeof d};
      d.spewIndex = device->userIndex;
      d.rpcDevice = low32(device);
      d.state = sessionGetConnectionState(device);
      d.connectDiagnostic = clientGetConnectDiagnostic();
      d.disconnectReason = device->disconnectReason;
      d.hvxHandle = device->connectionHandle;
      d.authMode = device->authMode;
      d.vnicConfig = device->vnicConfig;
      d.gwsAddress = device->serverAddress;
      std::memcpy(d.serverVersion, device->serverVersion, 12);
      d.lastSettingsReceived = device->lastSettingsReceived;
      d.lastPolicyReceived = device->lastPolicyReceived;
      w.put(&d, sizeof d);
      addUsers(w, device);
      if (full) addStatistics(w, device);
      ++devices;
    }
  }
  if (sessionRecord) std::memcpy(reinterpret_cast<uint8_t*>(sessionRecord) + 12, &devices, 4);
  if (full && sources().inventory) w.took(sources().inventory(w.room > 0 ? w.at : nullptr, w.room));
  const int64_t used = (buffer ? int64_t{size} : 0) - w.room;
  return static_cast<uint32_t>(std::clamp<int64_t>(used, 0, UINT32_MAX));
}

uint32_t sessionSnapshot(uint8_t* buffer, uint32_t size, uint32_t filter) {
  if (rpcIsCurrentThread() || !rpcThreadRegistered()) return sessionSnapshotBuild(buffer, size, filter);
  auto* work = new SnapshotWork{buffer, size, filter, 0, {}};
  std::future<void> done = work->done.get_future();
  if (rpcPostCall(snapshotOnEngine, reinterpret_cast<uintptr_t>(work), 0, 0) != kStatusSuccess) {
    delete work;
    return 0;
  }
  done.wait();
  const uint32_t result = work->result;
  delete work;
  return result;
}

Status sessionGetEngineStatus(SessionEngineStatus* out) {
  if (!out) return kStatusInvalidArg;
  std::memset(out, 0, sizeof *out);
  ClientDevice* device = clientCurrentDevice();
  auto* record = new HvxConnectionExport;
  if (device && connectionRecord(device->connectionHandle, record)) {
    const HvxSnapshotFixed& f = record->fields;
    out->securityFlag4 = (f.ulSecurityFlags & 0x4) ? 1 : 0;
    out->compressionNegotiated = (f.ulSecurityFlags & 0x8) ? 1 : 0;
    out->autoCompressionEnabled = f.ulAutoCompressionEnabled;
    out->dpLevel = f.dpLevel;
    out->dpClass = f.dpClass;
    out->sourceAddress = f.sSourceAddress;
  }
  delete record;
  out->userId = 0xFFFFFFFF;
  out->deviceIdentityId = 0xFFFFFFFF;
  if (!device) return kStatusSuccess;
  out->authMode = device->authMode;
  std::lock_guard<std::mutex> g(sessionDeviceListLock());
  bool haveUser = false, haveIdentity = false;
  for (SessionUser* u = device->users; u; u = u->next) {
    if (u->removed) continue;
    if (u->id == kDeviceIdentityUser && !haveIdentity) {
      haveIdentity = true;
      out->deviceIdentityId = u->id;
      std::strncpy(out->deviceIdentityName, u->name.c_str(), sizeof out->deviceIdentityName - 1);
    } else if (u->id != kDeviceIdentityUser && !haveUser) {
      haveUser = true;
      out->userId = u->id;
      std::strncpy(out->userName, u->name.c_str(), sizeof out->userName - 1);
    }
  }
  return kStatusSuccess;
}

Status sessionGetFirstIpv4VirtualAddress(ClientDevice* device, SilAddress* out) {
  if (!out) return kStatusInvalidArg;
  const VnicConfigInfo* c = configOf(device);
  *out = SilAddress{};
  out->m_address.head.addr_family = kSilFamilyIpv4;
  if (!c || c->ipCount == 0 || silFamily(c->ip[0]) != kSilFamilyIpv4) return kStatusNotFound;
  out->m_address.ipv4.addr = c->ip[0].ipv4.address.addr;
  return kStatusSuccess;
}

Status sessionGetVirtualAddress(ClientDevice* device, uint16_t family, SilAddress* out) {
  if (!out) return kStatusInvalidArg;
  const VnicConfigInfo* c = configOf(device);
  for (uint32_t i = 0; c && i < std::min<uint32_t>(c->ipCount, kVnicMaxAddresses); ++i) {
    if (silFamily(c->ip[i]) != family) continue;
    *out = silSockAddressWithoutPort(&c->ip[i]);
    return kStatusSuccess;
  }
  return kStatusNotFound;
}

bool sessionIsVirtualAddress(ClientDevice* device, const SilAddress* address) {
  if (!address) return false;
  const VnicConfigInfo* c = configOf(device);
  const uint16_t family = address->m_address.head.addr_family;
  for (uint32_t i = 0; c && i < std::min<uint32_t>(c->ipCount, kVnicMaxAddresses); ++i) {
    const tagSIL_NETADDRESS_GENERIC& v = c->ip[i];
    if (silFamily(v) != family) continue;
    if (family == kSilFamilyIpv4) {
      if (v.ipv4.address.addr == address->m_address.ipv4.addr) return true;
    } else if (family == kSilFamilyIpv6) {
      if (std::memcmp(v.ipv6.address.addr, address->m_address.ipv6.addr, 16) != 0) continue;
      const uint32_t asked = address->m_address.ipv6.scope_id;
      if (asked == 0 || v.ipv6.address.scope_id == 0 || v.ipv6.address.scope_id == asked) return true;
    }
  }
  return false;
}

bool sessionHasIpv6VirtualAddress(ClientDevice* device) { return device && device->hasIpv6; }

bool isStandardVpnMode(uint32_t mode) { return mode != 1 && mode != 3; }
