// The wire forms of the session settings: the settings items of the pushes
// (84, 86, 82) and of the digest report (85), the item reader and the
// two-pass item writer, the settings synchronisation (35), the legacy digest
// report (58), the legacy push (36) and what a push's network items do to
// the interface configuration. Integers are little-endian like the RPC
// header; addresses are in network order as in IP headers.
//
// Pure functions of the bytes they are given; every read is bounded by the
// item and by the message.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/status.h"
#include "services/session/vnic_config.h"

// Message types of the settings and the policy hand-off.
constexpr uint16_t kRpcMsgSettingsSync = 35;
constexpr uint16_t kRpcMsgLegacySettings = 36;
constexpr uint16_t kRpcMsgPolicyRequest = 56;
constexpr uint16_t kRpcMsgPolicy = 57;
constexpr uint16_t kRpcMsgLegacyDigest = 58;
constexpr uint16_t kRpcMsgLegacyUserSettings = 59;
constexpr uint16_t kRpcMsgDynamicSettings = 82;
constexpr uint16_t kRpcMsgSettingsPush = 84;
constexpr uint16_t kRpcMsgDigestReport = 85;
constexpr uint16_t kRpcMsgUserSettingsPush = 86;

// Item types.
constexpr uint16_t kItemCookie = 1;
constexpr uint16_t kItemSetting = 2;
constexpr uint16_t kItemDns4 = 10;
constexpr uint16_t kItemDhcp4 = 12;
constexpr uint16_t kItemServerVersion = 13;
constexpr uint16_t kItemAddress4 = 14;
constexpr uint16_t kItemAddress6 = 15;
constexpr uint16_t kItemDns6 = 16;
constexpr uint16_t kItemDhcp6 = 17;
constexpr uint16_t kItemUserId = 19;
constexpr uint16_t kItemConfigValue = 20;

constexpr uint32_t kSettingsItemHeader = 8;
constexpr Status kSettingsWriterOverflow = makeStatus(0x80010001);
constexpr char kClientVersionText[] = "14.56.22794";
constexpr char kDynamicCookie[] = "--overwritten by dynamic settings update--";  // stored with its NUL (43 bytes)

struct SettingsItem {
  uint16_t type = 0;
  uint16_t id = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// Calls `visit` for each item in order. An item whose header or data runs
// past the end ends the walk with kStatusCheckFailed (and
// EV_ZANRPC_MISMATCHED_LENGTH); the items before it have been visited.
Status settingsWalkItems(const uint8_t* bytes, uint32_t length, const std::function<void(const SettingsItem&)>& visit);

// Writes items back to back: with no buffer it only measures; with one, an
// item that would run past the capacity is not written, the first such item
// logs EV_ZANRPC_MISMATCHED_LENGTH and the writer fails with 0x80010001.
class SettingsItemWriter {
 public:
  SettingsItemWriter() = default;
  SettingsItemWriter(uint8_t* buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}
  void put(uint16_t type, uint16_t id, const void* data, uint32_t length);
  uint32_t size() const { return size_; }
  Status status() const { return status_; }

 private:
  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
  Status status_ = kStatusSuccess;
};

// Message 85: item 19 (the user identifier) and item 1 (the cookie), written
// in two passes (measure, then write into a buffer of the measured size).
std::vector<uint8_t> buildDigestReportPayload(uint32_t userId, const std::vector<uint8_t>& cookie);
// Message 58: the user identifier and a 16-byte digest.
std::vector<uint8_t> buildLegacyDigestPayload(uint32_t userId, const uint8_t digest[16]);
// Message 35: three sections (settings digest, policy hash, cookie).
std::vector<uint8_t> buildSettingsSyncPayload(const uint8_t digest[16], const uint8_t policyHash[16],
                                              const uint8_t* cookie, uint32_t cookieLength);

// A cleared interface configuration: no addresses, DHCP areas filled with 0xFF.
void vnicConfigClear(VnicConfigInfo* config);

// What a push's network items leave besides the interface configuration.
struct PushNetworkExtras {
  uint8_t serverVersion[12] = {};
  bool serverVersionSet = false;
  bool hasIpv6 = false;
  uint32_t configValue = 0;  // item 20
};
// Applies one network item (10, 12 to 17, 20) of a settings push to the
// configuration; other types and items shorter than their minimum change
// nothing. False when the item was not taken.
bool settingsApplyNetworkItem(const SettingsItem& item, VnicConfigInfo* config, PushNetworkExtras* extras);

// The legacy push (message 36) taken apart: the first IPv4 virtual address
// and mask (records A and B), the settings blob (record C, when L >= 10) and
// the network items. kStatusCheckFailed when a record does not fit; the
// fields read before stay filled.
struct LegacySettingsPush {
  uint32_t address = 0;
  uint32_t mask = 0;
  std::vector<uint8_t> blob;
};
Status parseLegacySettingsPush(const uint8_t* payload, uint32_t length, LegacySettingsPush* out,
                               VnicConfigInfo* config, PushNetworkExtras* extras);

// The server is at protocol above 2.8, or 2.8 with version 10.20 or later.
bool serverVersionIsCurrent(const uint8_t record[12]);
// The server is older than protocol 2.8 with version 10.80.
bool serverVersionTooOld(const uint8_t record[12]);

// Inserts the server-identifier option (54), and the router option (3) when
// missing, at the end option of DHCP options that have an end option but no
// option 54: 54 takes the router's value, or both take the first IPv4
// virtual address. A leading magic cookie is skipped. False when nothing changed.
bool dhcpSynthesizeServerIdentifier(VnicConfigInfo* config);
