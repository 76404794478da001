// Tunnel-protocol settings: the 74-entry settings table, the settings record
// that is read from the configuration store, pushed by the server or the peer
// and applied to the engine's defaults record and/or one connection, and the
// local port choices of the socket manager.
//
// A settings record: u32 data length and u32 count (host order), count
// entries {u32 id, u32 value length} (big-endian), then the values back to
// back (a 4-byte value is a big-endian u32, longer ones raw bytes). Records
// from outside are checked entry by entry against the bytes that exist.
// Owned by the tunnel engine.
#pragma once

#include <cstdint>

#include "core/status.h"

struct SilSockAddress;

namespace krv::hvx {

struct HvxConnection;
struct HvxDefaults;
struct HvxSettingsRequest;

// Setting categories.
constexpr uint32_t kHvxSettingClientNumbers = 1;
constexpr uint32_t kHvxSettingClientLists = 2;
constexpr uint32_t kHvxSettingServerNumbers = 4;
constexpr uint32_t kHvxSettingServerAddresses = 8;
constexpr uint32_t kHvxSettingProtocol = 16;

// What a setting does when applied (one kind per row of the table).
enum class HvxSettingAction : uint8_t {
  Ignored,      // known, nothing to do
  Unknown,      // logged as not known here
  Field,        // a connection field and/or a defaults field
  LinkLayer,    // a value of link selection
  AddressList,  // the server address list
  ServerList,   // the alternative-server text
};

struct HvxSettingsEntry {
  uint32_t id;
  uint32_t categories;
  const char* name;
  HvxSettingAction action;
};

constexpr uint32_t kHvxSettingsTableSize = 74;
// The table (HvxSettingsTable), ordered by id.
const HvxSettingsEntry* hvxSettingsTable();
const HvxSettingsEntry* hvxFindSetting(uint32_t id);

constexpr char kHvxSettingsStoreKey[] = "QOR\\Default\\Settings";
constexpr uint32_t kHvxSettingsValueArea = 64 * 1024;

// Applies every entry of the record (recordSize: the bytes at `record`).
// Never changes the caller's record. Always 0.
Status hvxApplySettings(HvxConnection* connection, HvxDefaults* defaults, const uint8_t* record, uint32_t recordSize,
                        bool persist, bool fromPeer, bool serverListOnly);
// The settings request handler (the engine's settings provider): fills the
// query of a request of hvxBuildSettingsRequest from the store (each slot's
// value length, the values in the value space, the bytes found in place of
// the value-space size), applies it to the request's defaults record (and
// to the connection when given) and completes the request. A query that
// does not fit its request completes with 0x80030008. 0.
Status hvxLoadSettings(HvxSettingsRequest* request, HvxConnection* connection);
// Writes one setting under its 8-hex-digit name.
Status hvxStoreSetting(HvxConnection* connection, uint32_t id, const uint8_t* value, uint32_t length);
// Reads MinLocalPort, MaxPortOpenRetries and ClientLocalPort; returns ClientLocalPort.
uint16_t hvxReadPortSettings();
uint32_t hvxMinLocalPort();
uint32_t hvxMaxPortOpenRetries();
// Tests set the port choices without the store.
void hvxSetPortSettingsForTest(uint32_t minLocalPort, uint32_t maxPortOpenRetries);

// True when the address (family, address, port; IPv6 scope unless either is 0)
// is in a list {u32 count, count x 28-byte socket addresses}.
struct HvxAddressList;
bool hvxAddressInList(const ::SilSockAddress* address, const HvxAddressList* list);

}  // namespace krv::hvx
