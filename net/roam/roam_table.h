// The roam interface table: the engine's ranked view of the device's network
// interfaces. Each refresh turns the adapter enumeration into one
// RoamInterface per interface, adds what link selection needs (selection bias
// and local networking from policy, Wi-Fi details, link state, rank, the HVX
// state the tunnel protocol carried over), compares the result with the last
// seen state (the snapshot) and, when the ranking or an interface's subnets or
// DNS servers changed, installs it as the current table and calls the
// registered change callbacks.
//
// Refreshes run on the engine thread "rpc" (adapter changes are posted there
// as request blocks) and once on the thread that calls roamStart; a Wi-Fi
// poll on the timer service looks for a new access point every 60000 ms.
// Queries copy the current table from any thread. The table, the snapshot and
// the pending HVX state overrides are cleared when the table stops, so a
// restart never answers from an old view. Owned by the network-interface code;
// read by link selection, the session core, the virtual adapter, the policy
// engine, diagnostics and reporting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/routes/adapter_enum.h"
#include "core/status.h"

struct HvxStateOverrideList;

constexpr uint32_t kRoamDefaultBias = 50;
constexpr uint32_t kRoamLinkUp = 0;
constexpr uint32_t kRoamLinkDown = 2;
constexpr uint32_t kRoamSsidMaxUnits = 32;
constexpr uint32_t kRoamBssidMaxBytes = 6;
constexpr uint32_t kRoamWifiPollMs = 60000;

// Address type preferences.
constexpr uint32_t kRoamPreferIpv4 = 0;
constexpr uint32_t kRoamIpv4Only = 1;
constexpr uint32_t kRoamIpv6Only = 2;
constexpr uint32_t kRoamPreferIpv6 = 3;

// One interface: its adapter record, then the roam fields. Records are plain
// blocks, zero-filled before they are set up and copied with memory copies.
struct RoamInterface {
  AdapterRecord adapter;
  uint32_t addressKeys[kAdapterMaxAddresses];  // per address entry (ranking); 0: not used
  uint8_t hide;                                // carried over, never set here
  uint8_t isVnic;
  uint8_t localNetworking;
  uint8_t reserved0;
  uint32_t hvxState;                           // 0 unknown, 2 no live path, 3 live path
  uint32_t interfaceSelectionBias;             // lower is preferred
  uint32_t reserved1;
  uint64_t reportedRxSpeed;                    // the adapter's receive speed as the system reported it
  uint32_t linkState;                          // 0 connected, 2 not
  uint8_t wifiAdapter;
  uint8_t roamDisable;                         // never set here
  uint8_t reserved2[2];
  uint32_t rank;                               // 1 preferred, 2 next...; 0 unranked
  uint32_t previousRank;
  uint32_t ssidLength;                         // UTF-16 units, at most 32
  char16_t ssid[kRoamSsidMaxUnits + 1];
  uint8_t reserved3[2];
  uint32_t bssidLength;                        // at most 6
  uint8_t bssid[kRoamBssidMaxBytes];
  uint8_t securityEnabled;
  uint8_t reservedFlag;                        // never set here
  uint8_t reserved4[4];
};
static_assert(offsetof(RoamInterface, addressKeys) == sizeof(AdapterRecord));
static_assert(offsetof(RoamInterface, hvxState) == 4436);
static_assert(offsetof(RoamInterface, reportedRxSpeed) == 4448);
static_assert(offsetof(RoamInterface, rank) == 4464);
static_assert(offsetof(RoamInterface, ssid) == 4476);
static_assert(offsetof(RoamInterface, bssidLength) == 4544);
static_assert(sizeof(RoamInterface) == 4560);

// The table's contiguous form: count, four zero bytes, the records.
struct RoamTableBlock {
  uint32_t count;
  uint32_t reserved;
  RoamInterface records[];
};
static_assert(offsetof(RoamTableBlock, records) == 8);

constexpr uint64_t roamTableSize(uint64_t count) { return count * sizeof(RoamInterface) + 8; }

// Seven values the session core fills from server settings; the table reads
// the sixth (A_RoamPrioritizeDefaultGateways, nonzero on) and the seventh
// (A_RoamAddressTypePreference). A value not pushed reads as all ones.
struct RoamOptions {
  uint32_t values[7];
};
static_assert(sizeof(RoamOptions) == 28);

// Called as callback(1, context, handle) on the refreshing thread.
constexpr uint32_t kRoamEventInterfacesChanged = 1;
struct RoamChangeCallback;
using RoamChangeCallbackFunction = void (*)(uint32_t event, void* context, RoamChangeCallback* handle);

// --- life cycle ----------------------------------------------------------------
// First refresh, adapter listener, Wi-Fi poll. 0x80000011 when started (the
// poll is re-armed all the same).
Status roamStart();
// Poll, Wi-Fi monitor and adapter listener end; the table, the snapshot and
// the overrides are freed. Registered callbacks stay.
Status roamStop();
// A refresh on the calling thread. Only a started table installs what a
// refresh finds; a refresh still running when the table stops leaves nothing.
void roamRequestRefresh();
// The next refresh that finds a difference reports a change even when neither
// the ranks nor the subnets or DNS servers changed.
void roamForceChange();

// --- queries -----------------------------------------------------------------------
// Copies the table with the HVX state overrides applied. kStatusInvalidArg for
// a null needed size; kStatusNoMemory without a table or copy; kStatusMoreData
// (needed size set, nothing copied) when the buffer is too small.
Status roamQueryInterfaces(void* buffer, uint32_t size, uint32_t* needed);
// A utility-heap copy of what roamQueryInterfaces gives (freed with
// heapFree), through the size protocol; kStatusNoMemory when a buffer cannot
// be allocated, a query failure as it is.
Status roamCopyInterfaces(RoamTableBlock** out);
// The record with the lowest nonzero rank (the earlier one on ties);
// kStatusNotFound when none is ranked (the record untouched).
Status roamGetBestInterface(RoamInterface* record);

// --- change callbacks ----------------------------------------------------------------
// kStatusNoMemory (null handle) when the node cannot be allocated.
Status roamRegisterChangeCallback(RoamChangeCallbackFunction callback, void* context, RoamChangeCallback** handle);
// Ends the registration; a delivery running on another thread may still be
// in that callback. The callback is not called again afterwards.
Status roamUnregisterChangeCallback(RoamChangeCallback* handle);

// --- options and overrides -------------------------------------------------------------
void roamInitOptions(RoamOptions* options);
void roamSetRankingOptions(const RoamOptions* options);
// Keeps a copy of the list (none for null); it applies to every later query.
void roamSetHvxStateOverrides(const HvxStateOverrideList* list);
// Writes the pending overrides into the block (first record of each index).
void roamApplyHvxStateOverrides(RoamTableBlock* block);

// --- records -------------------------------------------------------------------------------
void roamInitInterfaceDefaults(RoamInterface* record);
// The Wi-Fi details of a Wi-Fi adapter's record: SSID, BSSID, security, and
// both link speeds from the transmit rate. kStatusFail (record unchanged) for
// other adapters, an empty name or an interface without details.
Status roamUpdateWifiDetails(RoamInterface* record);
bool roamWifiBssidChanged(const RoamInterface& a, const RoamInterface& b);

// The Wi-Fi facade of the extension.
void roamStartWifiMonitor();
void roamStopWifiMonitor();

// Runs `visit` with the current table (null when there is none) under the
// table lock; `visit` must not call into the table.
void roamVisitCurrentTable(const std::function<void(const RoamTableBlock*)>& visit);
