// The session core's snapshot for diagnostics and its small status answers:
// the snapshot records (8 device information, 1 session, 9 persistent
// identifier, 2 device, 11 user, 7 connection statistics, then the
// application inventory), the 580-byte engine status record, and the
// virtual-address questions other units ask.
//
// Snapshots are built on the engine thread "rpc" (sessionSnapshot posts the
// work and waits when called elsewhere); user lists and record 1 are read
// under the device-list lock. Records are little-endian, packed structs.
#pragma once

#include <cstdint>
#include <functional>

#include "core/status.h"
#include "base/ip/address.h"
#include "services/session/vnic_config.h"

struct ClientDevice;

constexpr uint32_t kSnapshotFull = 0xFFFFFFFD;
constexpr uint32_t kSnapshotAllDevices = 0xFFFFFFFF;

struct SnapshotRecordHeader {
  uint32_t type;
  uint32_t length;
};
static_assert(sizeof(SnapshotRecordHeader) == 8);

struct SnapshotSessionRecord {  // record 1
  SnapshotRecordHeader header;
  uint32_t zero;
  uint32_t devices;
  uint32_t globalConnState;
  uint32_t globalBypassTraffic;
  uint32_t policyBypassTraffic;
  uint32_t bestBandwidth;
  uint32_t roamEnabled;
  uint32_t filterMulticast;
  uint32_t vpnDisableBestBandwidth;
  uint32_t vpnMode;
  uint8_t stats[288];
};
static_assert(sizeof(SnapshotSessionRecord) == 336);

struct SnapshotDeviceRecord {  // record 2
  SnapshotRecordHeader header;
  uint32_t spewIndex;
  uint8_t reserved0[228];
  uint32_t rpcDevice;
  uint32_t state;
  uint32_t connectDiagnostic;
  uint32_t disconnectReason;
  uint32_t hvxHandle;
  uint32_t authMode;
  VnicConfigInfo vnicConfig;
  SilSockAddress gwsAddress;
  uint8_t serverVersion[12];
  uint8_t deviceBlock[424];
  uint64_t lastConnectInitiated;
  uint64_t lastSettingsReceived;
  uint64_t lastPolicyReceived;
  uint64_t lastConnectCompleted;
  uint64_t lastDisconnect;
};
static_assert(sizeof(SnapshotDeviceRecord) == 3704);
static_assert(offsetof(SnapshotDeviceRecord, rpcDevice) == 240);
static_assert(offsetof(SnapshotDeviceRecord, vnicConfig) == 264);
static_assert(offsetof(SnapshotDeviceRecord, gwsAddress) == 3200);
static_assert(offsetof(SnapshotDeviceRecord, serverVersion) == 3228);
static_assert(offsetof(SnapshotDeviceRecord, lastConnectInitiated) == 3664);

struct SnapshotUserRecordHead {  // record 11; the NUL-terminated name follows
  SnapshotRecordHeader header;
  uint32_t rpcDevice;
  uint32_t userId;
};
static_assert(sizeof(SnapshotUserRecordHead) == 16);

// The engine status record of the engine connection snapshot.
struct SessionEngineStatus {
  uint32_t securityFlag4;
  uint32_t compressionNegotiated;
  uint32_t autoCompressionEnabled;
  uint32_t slowLink;
  uint32_t flags2Bit100;
  uint32_t dpLevel;
  uint32_t dpClass;
  uint32_t authMode;
  char userName[255];
  char deviceIdentityName[255];
  uint32_t userId;
  uint32_t deviceIdentityId;
  SilSockAddress sourceAddress;
};
static_assert(sizeof(SessionEngineStatus) == 580);
static_assert(offsetof(SessionEngineStatus, userId) == 544);

// What the snapshot reads of units it does not own. Unset: nothing written
// (0 bytes) for the device information, the identifier record and the
// inventory; the VPN mode 0.
struct SessionSnapshotSources {
  std::function<int64_t(uint8_t* buffer, int64_t room)> deviceInformation;  // record 8's attribute list
  std::function<int64_t(uint8_t* buffer, int64_t room)> identifierRecord;   // pidSnapshot
  std::function<int64_t(uint8_t* buffer, int64_t room)> inventory;          // the application inventory
  std::function<uint32_t()> vpnMode;
};
void setSessionSnapshotSources(SessionSnapshotSources sources);

// Builds the snapshot on the calling (engine) thread: the bytes used or,
// when records did not fit, the bytes a complete snapshot needs.
uint32_t sessionSnapshotBuild(uint8_t* buffer, uint32_t size, uint32_t filter);
// Any thread: inline on the engine thread (or before it exists), otherwise
// posted to it; the caller waits.
uint32_t sessionSnapshot(uint8_t* buffer, uint32_t size, uint32_t filter);
// Fills the engine status record; 0.
Status sessionGetEngineStatus(SessionEngineStatus* out);

// --- virtual-address questions (a null device: the last applied configuration) ---
Status sessionGetFirstIpv4VirtualAddress(ClientDevice* device, SilAddress* out);
Status sessionGetVirtualAddress(ClientDevice* device, uint16_t family, SilAddress* out);
// IPv4: equal address; IPv6: equal bytes and, when the asked address has a
// scope, a stored scope of 0 or the same.
bool sessionIsVirtualAddress(ClientDevice* device, const SilAddress* address);
bool sessionHasIpv6VirtualAddress(ClientDevice* device);
// True unless the mode is one of the per-application modes 1 and 3.
bool isStandardVpnMode(uint32_t mode);
