// Device information: the typed attributes with which the client describes
// the device to the server (system and OS data, power state, computer and
// host names, product version, the current interface, the NAC state, policy
// texts), their wire form, the attributes computed here, and the inventory
// exchange through which the session core asks for fresh system and power
// data.
//
// Wire form of one attribute, little-endian: u16 id, u16 length (a multiple
// of 4), the value padded with zero bytes to that length. A block of
// attributes is their plain concatenation. The high byte of an id is its
// group.
//
// The list and every piece of state here belong to the engine thread "rpc".
// Other threads set attributes only through devInfoPostAttribute (or
// devInfoSetStringAttribute), which moves the work to that thread and waits
// for it. Owned by the network-interface code; used by the session core, the
// policy engine and the IPC dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct RequestBlock;

// Attribute ids.
constexpr uint16_t kDevInfoSystem = 1;
constexpr uint16_t kDevInfoPowerPresent = 3;
constexpr uint16_t kDevInfoPower = 4;
constexpr uint16_t kDevInfoSystemDescription = 5;
constexpr uint16_t kDevInfoComputerName = 6;
constexpr uint16_t kDevInfoProductVersion = 7;
constexpr uint16_t kDevInfoDhcpRequestOptions = 8;
constexpr uint16_t kDevInfoWifiNetworkName = 9;
constexpr uint16_t kDevInfoBssid = 10;
constexpr uint16_t kDevInfoDeviceIdDigest = 11;
constexpr uint16_t kDevInfoNacState = 14;
constexpr uint16_t kDevInfoNacStateText = 15;
constexpr uint16_t kDevInfoLocalAddress = 18;
constexpr uint16_t kDevInfoInterfaceName = 19;
constexpr uint16_t kDevInfoLinkSpeed = 20;
constexpr uint16_t kDevInfoOne = 26;
constexpr uint16_t kDevInfoHostName = 30;
constexpr uint16_t kDevInfoMediaType = 31;
constexpr uint16_t kDevInfoInventorySequence = 0x8001;

// Inventory request classes.
constexpr uint16_t kInventoryClassSystem = 12;
constexpr uint16_t kInventoryClassPower = 13;
constexpr uint16_t kInventoryClassNac = 256;
constexpr uint16_t kInventoryClassAppGroups = 512;
constexpr uint16_t kInventoryClassAppName = 513;
constexpr uint16_t kInventoryClassWmi = 2049;
constexpr uint16_t kInventoryClass25 = 25;

// Platform codes.
constexpr uint32_t kPlatformUnknown = 0;
constexpr uint32_t kPlatformWindows = 2;
constexpr uint32_t kPlatformWindowsMobile = 3;
constexpr uint32_t kPlatformAndroid = 256;
constexpr uint32_t kPlatformUniversal = 257;
constexpr uint32_t kPlatformIos = 258;
constexpr uint32_t kPlatformMacOs = 259;
constexpr uint32_t kPlatformLinux = 260;
// "Unknown", "Windows", ... for the codes above; "Undefined" for any other.
const char* devInfoPlatformName(uint32_t code);

// Media types of an interface.
constexpr uint32_t kMediaTypeWired = 1;
constexpr uint32_t kMediaTypeWifi = 2;
constexpr uint32_t kMediaTypeCellular = 3;
// 3 for a cellular adapter (flag 0x10), else 2 for Wi-Fi (0x20), else 1.
uint32_t interfaceMediaType(uint32_t adapterFlags);

// One attribute in the list (utility heap): next, the tick of its last change
// (0: sent), then the wire record.
struct DevInfoAttribute {
  DevInfoAttribute* next;
  uint32_t changeTick;
  uint16_t id;
  uint16_t length;  // padded to 4
  uint8_t value[];
};
static_assert(offsetof(DevInfoAttribute, id) == 12);
static_assert(offsetof(DevInfoAttribute, value) == 16);

// State beside the list. The session core resets systemInfoRequested when
// the engine starts and policyAppliedInventorySequence when it chooses.
struct DevInfoState {
  bool deviceIdDigestRead = false;            // attribute 11 obtained once
  bool systemInfoReceived = false;            // an inventory response carried attribute 1
  bool systemInfoRequested = false;           // the first inventory (with class 12) was sent
  uint32_t inventorySequence = 1;             // of the next inventory request; never 0
  uint32_t policyAppliedInventorySequence = 0;  // first inventory sent with the policies applied
  bool inventoryEvaluatedLatch = false;       // triggers re-evaluated after an inventory response
};
DevInfoState& devInfoState();
// Frees the list and puts the state back to its initial values (engine start).
void devInfoReset();

// The OS version record: kind 1, the platform code, OS major, minor, build
// number and a zero word.
struct DevInfoOsVersion {
  uint32_t kind;
  uint32_t platform;
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t zero;
  uint32_t reserved;
};
static_assert(sizeof(DevInfoOsVersion) == 28);
// False (everything after the kind zero) when the version query failed.
bool devInfoGetOsVersion(DevInfoOsVersion* record);

// --- the list (engine thread) --------------------------------------------------------
// The timer tick in milliseconds for a change stamp (1 when the tick reads 0).
uint32_t devInfoCurrentTick();
// Equal to the node of that id (same padded length, same bytes, zero
// padding): false. Otherwise every node of the id is replaced by a new one at
// the tail stamped with `tick`, and true (also when the node cannot be
// allocated: the attribute is then gone).
bool devInfoSetAttribute(uint16_t id, const void* data, uint32_t length, uint32_t tick);
// The same for a wire record (its header and value).
bool devInfoSetFromTlv(const uint8_t* record, uint32_t tick);
DevInfoAttribute* devInfoFindAttribute(uint16_t id);
void devInfoRemoveAttribute(uint16_t id);
// Appends a node (length rounded up to 4, zero-padded); silently nothing
// when the heap is exhausted.
void devInfoAppendAttribute(uint16_t id, const void* data, uint32_t length, uint32_t tick);
const DevInfoAttribute* devInfoAttributeListHead();
void devInfoListFree();
// Appends every node's wire record where it fits; offset always advances by
// the record's size. Clears no tick.
void devInfoSerializeAll(uint8_t* buffer, uint32_t size, uint32_t& offset);
// The largest change tick (0 when nothing is pending).
uint32_t devInfoLatestChangeTick();

// --- from any thread ----------------------------------------------------------------------
// Sets the attribute on the engine thread and asks for a device-information
// report; true when it changed. Off that thread the caller waits until it is
// done; false when the request cannot be allocated or queued.
bool devInfoPostAttribute(uint16_t id, const void* data, uint32_t length);
// The UTF-16 text with its terminator (2 bytes for an empty text, 0 for null).
bool devInfoSetStringAttribute(uint16_t id, const char16_t* text);

// --- the report ----------------------------------------------------------------------------
// Refreshes the computed attributes and serialises the list (filtered unless
// the session core's A_ZAN_VerboseDevcapReporting is on; with changedOnly
// only pending changes) into the zeroed buffer. Returns the bytes needed (0:
// nothing to send, also before the identifier digest and the first system
// record exist). Change stamps are cleared only when everything fit.
uint32_t devInfoBuildAttributes(uint8_t* buffer, bool changedOnly, uint32_t size);

// --- inventory -------------------------------------------------------------------------------
// Sends the next inventory request to the session core (unless a newer one
// than `requestedSequence` was sent already).
void devInfoSendInventory(uint32_t requestedSequence);
// Builds the response to an inventory request and posts it to the engine
// thread. kStatusNoMemory when the response cannot be allocated.
Status devInfoCollectInventory(const uint8_t* request, uint32_t length);
// Queues the response to the engine thread; always 0.
Status devInfoPostInventoryResponse(const uint8_t* response, uint32_t length);
// The engine-thread routine of a posted response (its request block is the context).
Status devInfoApplyInventoryResponse(void* context, Status status);
// Policy and session bookkeeping once an inventory with `sequence` arrived.
void devInfoInventoryComplete(uint32_t sequence);

// --- record writers -------------------------------------------------------------------------
// Each writes at `offset` only when the record fits in `size`, but always
// advances `offset` by the record's size; kStatusMoreData when it did not fit.
Status tlvWriteEmpty(uint8_t* buffer, uint32_t size, uint32_t& offset, uint16_t id);
Status tlvWriteU32(uint8_t* buffer, uint32_t size, uint32_t& offset, uint16_t id, uint32_t value);
// UTF-16 text and terminator; the value length rounded up to 4.
Status tlvWriteWideString(uint8_t* buffer, uint32_t size, uint32_t& offset, uint16_t id, const char16_t* text);
Status tlvWriteBytes(uint8_t* buffer, uint32_t size, uint32_t& offset, uint16_t id, const void* data, uint32_t length);
// Attribute 1 then 5; kStatusMoreData when attribute 1 did not fit, kStatusFail
// (nothing written) when a system query failed.
Status devInfoWriteSystemRecord(uint8_t* buffer, uint32_t size, uint32_t& offset);
// Attribute 3 then 4; kStatusMoreData when attribute 4 did not fit,
// kStatusFail (nothing written) without a power source.
Status devInfoWritePowerRecords(uint8_t* buffer, uint32_t size, uint32_t& offset);
