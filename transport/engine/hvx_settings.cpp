#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_socket_manager.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "config/config_store.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxSettingsUnit = "hvxsettings";

using A = HvxSettingAction;
constexpr uint32_t kC = kHvxSettingClientNumbers;
constexpr uint32_t kL = kHvxSettingClientLists;
constexpr uint32_t kS = kHvxSettingServerNumbers;
constexpr uint32_t kP = kHvxSettingServerAddresses;

constexpr HvxSettingsEntry kTable[kHvxSettingsTableSize] = {
    {0x600, kS, "A_QOR_GWS_DelayAckTime", A::Ignored},
    {0x601, kS, "A_QOR_GWS_Heartbeat_Multiple", A::Ignored},
    {0x602, kS, "A_QOR_GWS_Heartbeat_Timeout", A::Ignored},
    {0x603, kS, "A_QOR_GWS_MaxNumberOfConnections", A::Unknown},
    {0x605, kS, "A_QOR_GWS_MTU", A::Ignored},
    {0x606, kS, "A_QOR_GWS_Options", A::Ignored},
    {0x607, kS, "A_QOR_GWS_ReceiveQueueSize", A::Ignored},
    {0x608, kS, "A_QOR_GWS_ReceiveWindow", A::Ignored},
    {0x609, kS, "A_QOR_GWS_RetransmitCountMin", A::Ignored},
    {0x60a, kS, "A_QOR_GWS_RetransmitTimeInitial", A::Ignored},
    {0x60b, kS, "A_QOR_GWS_RetransmitTimeMax", A::Ignored},
    {0x60c, kS, "A_QOR_GWS_RetransmitTimeMin", A::Ignored},
    {0x60d, kS, "A_QOR_GWS_RetransmitTimeTotal", A::Ignored},
    {0x60e, kS, "A_QOR_GWS_SyncRetransmitTime", A::Ignored},
    {0x60f, kS, "A_QOR_GWS_TransmitWindow", A::Ignored},
    {0x610, kS, "A_QOR_GWS_Unreachable_Timeout", A::Ignored},
    {0x611, kS, "A_QOR_GWS_WorkQueueSize", A::Ignored},
    {0x613, kS, "A_QOR_GWS_AllowConnections", A::Unknown},
    {0x614, kS, "A_QOR_GWS_IncompleteConnectionTimeout", A::Unknown},
    {0x615, kS, "A_QOR_GWS_MaxNumberOfLocalConnections", A::Unknown},
    {0x616, kS, "A_QOR_GWS_LBZone", A::Unknown},
    {0x617, kS, "A_QOR_GWS_TerminateWithCredClear", A::Unknown},
    {0x618, kS, "A_QOR_GWS_FramestoAdvanceCongestionWindow", A::Ignored},
    {0x619, kS, "A_QOR_GWS_ConnnectionsPerMinute", A::Unknown},
    {0x800, kP, "A_QOR_GWS_Port", A::Ignored},
    {0x801, kP, "A_QOR_GWS_Alias_Address_List", A::AddressList},
    {0x1000, kC, "A_QOR_ZAN_DelayAckTime", A::Field},
    {0x1001, kC, "A_QOR_ZAN_Heartbeat_Multiple", A::Field},
    {0x1002, kC, "A_QOR_ZAN_Heartbeat_Timeout", A::Field},
    {0x1003, kC, "A_QOR_ZAN_InactivityTimeout", A::Field},
    {0x1004, kC, "A_QOR_ZAN_LifeTimeout", A::Field},
    {0x1005, kC, "A_QOR_ZAN_MaxNumberOfConnections", A::Ignored},
    {0x1007, kC, "A_QOR_ZAN_MTU", A::Field},
    {0x1008, kC, "A_QOR_ZAN_Options", A::Field},
    {0x1009, kC, "A_QOR_ZAN_ReceiveQueueSize", A::Ignored},
    {0x100a, kC, "A_QOR_ZAN_ReceiveWindow", A::Field},
    {0x100b, kC, "A_QOR_ZAN_RetransmitCountMin", A::Field},
    {0x100c, kC, "A_QOR_ZAN_RetransmitTimeInitial", A::Ignored},
    {0x100d, kC, "A_QOR_ZAN_RetransmitTimeMax", A::Field},
    {0x100e, kC, "A_QOR_ZAN_RetransmitTimeMin", A::Field},
    {0x100f, kC, "A_QOR_ZAN_RetransmitTimeTotal", A::Field},
    {0x1010, kC, "A_QOR_ZAN_SyncRetransmitTime", A::Field},
    {0x1011, kC, "A_QOR_ZAN_TransmitWindow", A::Field},
    {0x1012, kC, "A_QOR_ZAN_Unreachable_Timeout", A::Field},
    {0x1013, kC, "A_QOR_ZAN_WorkQueueSize", A::Field},
    {0x1015, kC, "A_QOR_ZAN_CompressionSpeed", A::Field},
    {0x1016, kC, "A_QOR_ZAN_CompressionDictionarySize", A::Field},
    {0x1017, kC, "A_QOR_ZAN_CompressionEnabled", A::Field},
    {0x1018, kC, "A_QOR_ZAN_AltServersInitTimeout", A::LinkLayer},
    {0x1019, kC, "A_QOR_ZAN_AltServersConnectedTimeout", A::LinkLayer},
    {0x101a, kC, "A_QOR_ZAN_AltServersPingTimeout", A::LinkLayer},
    {0x101b, kC, "A_QOR_ZAN_AltServersDisabled", A::LinkLayer},
    {0x101c, kC, "A_QOR_ZAN_AutoCompressionEnabled", A::Field},
    {0x101d, kC, "A_QOR_ZAN_AutoCompressionSpeed", A::Field},
    {0x101e, kC, "A_QOR_ZAN_NewCompressionSettings", A::Field},
    {0x1020, kC, "A_QOR_ZAN_DefaultEchoExpiryTimeout", A::Field},
    {0x1021, kC, "A_QOR_ZAN_AddressType", A::Unknown},
    {0x1022, kC, "A_QOR_ZAN_AddressAllowAny", A::Field},
    {0x1023, kC, "A_QOR_ZAN_LBZone", A::LinkLayer},
    {0x1024, kC, "A_QOR_ZAN_FramestoAdvanceCongestionWindow", A::Field},
    {0x1025, kC, "A_QOR_ZAN_AltServersGatewayTimeoutSec", A::LinkLayer},
    {0x1026, kC, "A_QOR_ZAN_AltServersGatewayRetryFrequencySec", A::LinkLayer},
    {0x1027, kC, "A_QOR_ZAN_AltServersDefaultDeadGatewayState", A::LinkLayer},
    {0x1028, kC, "A_QOR_ZAN_SendCompleteTimeoutMs", A::Field},
    {0x1029, kC, "A_QOR_ZAN_HvxPendingDisconnectTimerSec", A::Unknown},
    {0x102a, kC, "A_QOR_ZAN_PathMTUDetection", A::Field},
    {0x102b, kC, "A_QOR_ZAN_PathMTUProbeTime", A::Field},
    {0x102c, kC, "A_QOR_ZAN_DefaultDscp", A::Field},
    {0x102d, kC, "A_QOR_ZAN_WindowMultiplier", A::Field},
    {0x1200, kL, "A_QOR_ZAN_Port", A::Ignored},
    {0x1201, kL, "A_QOR_ZAN_AltServers", A::ServerList},
    {0x1202, kL, "A_QOR_GWS_ServerAliases", A::Ignored},
    {0x1203, kL, "A_QOR_GWS_ServerAliasUseInterfaces", A::Unknown},
    {0x1400, kHvxSettingProtocol, "A_QOR_Protocol", A::Ignored},
};

std::atomic<uint32_t> g_minLocalPort{1040};
std::atomic<uint32_t> g_maxPortOpenRetries{20};

uint32_t readBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void valueName(uint32_t id, char (&name)[9]) { std::snprintf(name, sizeof name, "%08X", id); }

// Applies one numeric setting to the connection and/or the defaults record.
void applyField(HvxConnection* c, HvxDefaults* d, uint32_t id, uint32_t v, bool fromPeer, bool* compressionChanged) {
  const auto u16 = [](uint32_t x) { return static_cast<uint16_t>(x); };
  switch (id) {
    case 0x1000:
      if (!v) return;
      if (c) c->usNCDelayAckTime = u16(v);
      if (d) d->DelayAckTime = v;
      return;
    case 0x1001:
      if (!v) return;
      if (c) c->usHeartBeatMultiple = c->usPeerHeartBeatMultiple = u16(v);
      if (d) d->HeartbeatMultiple = v;
      return;
    case 0x1002:
      if (c) {
        c->ulHeartBeatTime = v * 1000;
        c->usPeerHeartBeatTime = u16(v);
      }
      if (d) d->HeartbeatTimeout = v * 1000;
      return;
    case 0x1003:
      if (c) c->usNCInactivityTimeoutMinutes = u16(v);
      if (d) d->InactivityTimeout = v;
      return;
    case 0x1004:
      if (c) c->usNCLifeTimeoutMinutes = u16(v);
      if (d) d->LifeTimeout = v;
      return;
    case 0x1007:
      if (v < 257) return;
      if (c) c->usSettingMTU = c->usPeerMTU = c->usCurrentMTU = u16(v);
      if (d) d->MTU = v;
      return;
    case 0x1008:
      if (!v) return;
      if (c) c->usOptions = u16(v);
      if (d) d->Options = v;
      return;
    case 0x100a:
      if (!v) return;
      v = std::min(v, kHvxMaxWindow);  // the window fields are 16 bits
      if (c && c->usNCState <= 3) {
        c->ulWindowSizeRx = v;
        c->ulAutoAck = v <= 8 ? 0 : v < 64 ? std::max<uint32_t>(v, 15) / 4 : 16;
      }
      if (d) d->ReceiveWindow = v;
      return;
    case 0x100b:
      if (!v) return;
      if (c) c->usMinRetransmitCount = u16(v);
      if (d) d->RetransmitCountMin = v;
      return;
    case 0x100d:
      if (!v) return;
      if (c) c->MaxRetransmitTimeout = v;
      if (d) d->RetransmitTimeMax = v;
      return;
    case 0x100e:
      if (!v) return;
      if (c) c->MinRetransmitTimeout = std::min(v, c->MaxRetransmitTimeout);
      if (d) d->RetransmitTimeMin = std::min(v, d->RetransmitTimeMax);
      return;
    case 0x100f:
      if (!v) return;
      if (c) c->ulMaxTotalRetxTimeout = v * 60000;
      if (d) d->RetransmitTimeTotal = v * 60000;
      return;
    case 0x1010:
      if (!v) return;
      if (c) c->usHvxSyncRetransmitTime = u16(v);
      if (d) d->SyncRetransmitTime = v;
      return;
    case 0x1011:
      if (!v) return;
      v = std::min(v, kHvxMaxWindow);
      if (c && c->usNCState <= 3) c->ulWindowSizeTx = c->ulCurrentWindowTx = v;
      if (d) d->TransmitWindow = v;
      return;
    case 0x1012:
      if (!v) return;
      if (c) {
        c->ulUnreachableTime = v;
        if (c->pLinkSelection) c->pLinkSelection->unreachableTimeMs = v;
      }
      if (d) d->UnreachableTimeout = v;
      return;
    case 0x1013:
      if (!v) return;
      if (c) {
        pktQueueSetLimit(hvxQueue(c, kHvxSWKQ), v);
        pktQueueSetLowWaterThreshold(hvxQueue(c, kHvxSWKQ), v / 4);
      }
      if (d) d->WorkQueueSize = v;
      return;
    case 0x1015:
      if (c && c->usCompressionSpeed != v) {
        c->usCompressionSpeed = u16(v);
        *compressionChanged = true;
      }
      if (d) d->CompressionSpeed = v;
      return;
    case 0x1016:
      if (!v) return;
      if (c && c->usOldCompressionLevel != v) {
        c->usOldCompressionLevel = u16(v);
        *compressionChanged = true;
      }
      if (d) d->CompressionDictionarySize = v;
      return;
    case 0x1017:
      if (c && !(c->usOptions & 0x100) && c->ulCompressionEnabled != v) {
        c->ulCompressionEnabled = v;
        *compressionChanged = true;
      }
      return;
    case 0x101c:
      if (c) c->ulAutoCompressionEnabled = v;
      if (d) d->AutoCompressionEnabled = v;
      return;
    case 0x101d:
      if (c) c->ullAutoCompressionSpeed = v;
      if (d) d->AutoCompressionSpeed = v;
      return;
    case 0x101e:
      if (d) d->NewCompressionSettings = v;
      if (c && (c->usOptions & 0x100) && fromPeer && v) {
        c->ulCompressionEnabled = 1;
        c->ulNewCompressionSettings = v;
      }
      return;
    case 0x1020: {
      const uint32_t t = v ? std::max<uint32_t>(v, 250) : 0;
      if (c) c->ulEchoExpiryTimeout = t;
      if (d) d->DefaultEchoExpiryTimeout = t;
      return;
    }
    case 0x1022:
      if (c) c->ulFlags2 = v ? (c->ulFlags2 | kHvxFlag2AddressAllowAny) : (c->ulFlags2 & ~kHvxFlag2AddressAllowAny);
      return;
    case 0x1024:
      if (!v) return;
      if (c) c->ulFramestoAdvanceCongestionWindow = v;
      if (d) d->FramestoAdvanceCongestionWindow = v;
      return;
    case 0x1028:
      if (c) c->ulSendCompleteTimeoutMs = v;
      if (d) d->SendCompleteTimeoutMs = v;
      return;
    case 0x102a:
      if (c) c->ulMTUProbeEnable = v;
      if (d) d->PathMTUDetection = v;
      return;
    case 0x102b:
      if (c) c->ulMTUProbeFrequencyMs = v;
      if (d) d->PathMTUProbeTime = v;
      return;
    case 0x102c:
      if (c) c->ulSettingDefaultDscpEcn = v;
      if (d) d->DefaultDscp = v;
      return;
    case 0x102d:
      if (v && c) c->usWindowMultiplier = u16(v);
      return;
    default:
      return;
  }
}

// The server address list of a connection (0x801): "<S..." with the
// addresses between "<IPL>" and "</IPL>", separated by ';'.
void applyAddressList(HvxConnection* c, const uint8_t* value, uint32_t length, bool fromPeer) {
  if (c->pAddressList) heapFree(c->pAddressList);
  c->pAddressList = nullptr;
  const std::string_view text(reinterpret_cast<const char*>(value), length);
  const size_t open = text.find("<IPL>");
  const size_t close = open == std::string_view::npos ? open : text.find("</IPL>", open + 5);
  constexpr uint32_t kMaxAddresses = 64;
  SilSockAddress found[kMaxAddresses + 1];
  uint32_t count = 0;
  if (length >= 3 && text.substr(0, 2) == "<S" && close != std::string_view::npos) {
    std::string_view items = text.substr(open + 5, close - open - 5);
    while (!items.empty() && count < kMaxAddresses) {
      const size_t end = items.find(';');
      const std::string_view item = items.substr(0, end);
      SilSockAddress a{};
      if (!item.empty() && silSockAddressParseText(item.data(), item.size(), &a, kSilParseNoPrefix) == kStatusSuccess &&
          silIsIpFamily(silFamily(a))) {
        found[count++] = a;
      }
      if (end == std::string_view::npos) break;
      items.remove_prefix(end + 1);
    }
  }
  auto* list = static_cast<HvxAddressList*>(heapAlloc(utilityHeap(), 4 + sizeof(SilSockAddress) * (count + 1), 0));
  if (!list) return;
  list->count = count;
  std::memcpy(list->entries, found, sizeof(SilSockAddress) * count);
  const uint16_t peerFamily = silFamily(c->sPeerAddress);
  if (fromPeer && silIsIpFamily(peerFamily) && !hvxAddressInList(&c->sPeerAddress, list)) {
    if (peerFamily == kSilFamilyIpv4) {
      if (c->ulFlags2 & kHvxFlag2AddressAllowAny) {
        list->entries[list->count++] = c->sPeerAddress;
      } else {
        krv::evt::report(EV_HVX_INVALID_ADDRESS, kEvtLevelInfo, c->sPeerAddress);
      }
    }
  }
  if (list->count == 0) {
    krv::evt::report(EV_HVX_CONFIG_NO_ADDRESS_LIST, kEvtLevelError);
    heapFree(list);
    return;
  }
  c->pAddressList = list;
}

}  // namespace

const HvxSettingsEntry* hvxSettingsTable() { return kTable; }

const HvxSettingsEntry* hvxFindSetting(uint32_t id) {
  const HvxSettingsEntry* end = kTable + kHvxSettingsTableSize;
  const HvxSettingsEntry* e =
      std::lower_bound(kTable, end, id, [](const HvxSettingsEntry& x, uint32_t v) { return x.id < v; });
  return e != end && e->id == id ? e : nullptr;
}

bool hvxAddressInList(const SilSockAddress* address, const HvxAddressList* list) {
  if (!address || !list) return false;
  const auto& a = address->m_address;
  for (uint32_t i = 0; i < list->count; ++i) {
    const auto& b = list->entries[i].m_address;
    if (a.ipv4.addr_family != b.ipv4.addr_family || a.ipv4.port != b.ipv4.port) continue;
    if (a.ipv4.addr_family == kSilFamilyIpv4 && a.ipv4.addr == b.ipv4.addr) return true;
    if (a.ipv4.addr_family == kSilFamilyIpv6 && std::memcmp(a.ipv6.addr, b.ipv6.addr, 16) == 0 &&
        (a.ipv6.scope_id == 0 || b.ipv6.scope_id == 0 || a.ipv6.scope_id == b.ipv6.scope_id)) {
      return true;
    }
  }
  return false;
}

namespace {

// A connection whose receive window scaled may have that many frames in
// flight towards it at once: its socket's receive buffer is raised to hold
// them (1500 bytes a frame, at most 64 MiB). The socket's own 2 MiB holds
// about a thousand frames, and a burst beyond that was lost before the
// engine saw it, on a path that loses nothing.
constexpr uint64_t kScaledReceiveBufferMax = 64ull << 20;
void fitReceiveBuffer(const HvxConnection* c) {
  if (c->ulMaxScalableWindowRx <= c->ulWindowSizeRx) return;
  HvxSocketManager* sockets = hvxSockets();
  const uint64_t id = sockets ? sockets->findSocketIdByAddress(&c->sSourceAddress) : 0;
  if (!id) return;
  const uint64_t bytes = std::min<uint64_t>(uint64_t{c->ulMaxScalableWindowRx} * 1500u, kScaledReceiveBufferMax);
  sockets->raiseReceiveBuffer(id, std::max(static_cast<uint32_t>(bytes), kHvxSocketReceiveBuffer));
}

}  // namespace

Status hvxStoreSetting(HvxConnection*, uint32_t id, const uint8_t* value, uint32_t length) {
  char name[9];
  valueName(id, name);
  return configSetBinary(value, length, name, kHvxSettingsStoreKey, ConfigScope::ProfileSettings);
}

Status hvxApplySettings(HvxConnection* c, HvxDefaults* d, const uint8_t* record, uint32_t recordSize, bool persist,
                        bool fromPeer, bool serverListOnly) {
  if (!record || recordSize < 8) return kStatusSuccess;
  uint32_t dataLength;
  uint32_t count;
  std::memcpy(&dataLength, record, 4);
  std::memcpy(&count, record + 4, 4);
  if (count < 1 || dataLength == 0) return kStatusSuccess;
  // The entries must exist, and the value area is what stands behind them.
  const uint64_t entriesEnd = 8 + uint64_t{count} * 8;
  if (entriesEnd > recordSize) {
    HVX_TRACE(kHvxSettingsUnit);
    count = (recordSize - 8) / 8;
  }
  const uint8_t* values = record + 8 + uint64_t{count} * 8;
  const uint64_t available = std::min<uint64_t>(dataLength, record + recordSize - values);
  uint64_t offset = 0;
  bool compressionChanged = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = readBe32(record + 8 + i * 8);
    const uint32_t length = readBe32(record + 12 + i * 8);
    if (offset + length > available) {
      HVX_TRACE(kHvxSettingsUnit);  // entries left over
      break;
    }
    const uint8_t* value = values + offset;
    offset += length;
    if (serverListOnly) {
      // The alternative-server text goes to link selection.
      if (id == 0x1201 && c) hvxApplyLinkSelectionSetting(c, id, value, length, fromPeer);
      continue;
    }
    if (persist && id != 0x1005 && id != 0x1023 && (id != 0x801 || (fromPeer && c && c->sPoolPID[0] == 0))) {
      hvxStoreSetting(c, id, value, length);
    }
    if (length == 0) continue;
    const HvxSettingsEntry* entry = hvxFindSetting(id);
    if (!entry || entry->action == A::Unknown) {
      krv::evt::report(EV_HVX_CONFIG_SETTING_UNKNOWN, kEvtLevelDebug, id);
      continue;
    }
    if (entry->action == A::AddressList) {
      if (c) applyAddressList(c, value, length, fromPeer);
    } else if (entry->action == A::Field) {
      if (length == 4) applyField(c, d, id, readBe32(value), fromPeer, &compressionChanged);
    } else if (entry->action == A::LinkLayer && id == 0x1023 && length == 4) {
      if (d) d->LBZone = readBe32(value);
      if (c) hvxApplyLinkSelectionSetting(c, id, value, length, fromPeer);
    } else if ((entry->action == A::LinkLayer || entry->action == A::ServerList) && c) {
      // Link selection's timeouts and the server list.
      hvxApplyLinkSelectionSetting(c, id, value, length, fromPeer);
    }
  }
  if (c) {
    if (c->ulPeerBinaryHvxVersion < 0x20006) c->usWindowMultiplier = 1;
    if (c->usWindowMultiplier == 0) c->usWindowMultiplier = 1;
    c->ulMaxScalableWindowTx = hvxScaledWindow(c->ulWindowSizeTx, c->usWindowMultiplier);
    c->ulMaxScalableWindowRx = hvxScaledWindow(c->ulWindowSizeRx, c->usWindowMultiplier);
    c->ulCurrentWindowTx = std::min(c->ulCurrentWindowTx, c->ulMaxScalableWindowTx);
    hvxSetQueueLimits(c);
    fitReceiveBuffer(c);
    if (!serverListOnly) {
      c->usNCDelayAckTime = static_cast<uint16_t>(std::min<uint32_t>(c->usNCDelayAckTime, c->MinRetransmitTimeout / 2));
      c->BaseRetransmitTimeout = std::min(c->BaseRetransmitTimeout, c->MaxRetransmitTimeout);
      c->RetransmitTimeout =
          std::min(std::max(c->RetransmitTimeout, c->MinRetransmitTimeout), c->MaxRetransmitTimeout);
    }
  }
  (void)compressionChanged;  // compression is set up again by the compression code
  return kStatusSuccess;
}

HvxSettingsRequest* hvxBuildSettingsRequest(uint32_t mask, bool compact, uint32_t handle) {
  const uint32_t small = ((mask & kC) ? 45u : 1u) + ((mask & kS) ? 24u : 0u);
  const uint32_t large = ((mask & kL) ? 3u : 0u) + ((mask & kP) ? 2u : 0u);
  const uint32_t slotSize = compact ? 8 : 12;
  const uint32_t allowance = small * (compact ? 12 : 16) + large * (compact ? 72 : 76);
  const uint32_t dataLength = allowance + kHvxSettingsRequestValueRoom;
  auto* request = static_cast<HvxSettingsRequest*>(heapAlloc(utilityHeap(), sizeof(HvxSettingsRequest) + dataLength, 0));
  if (!request) return nullptr;
  std::memset(request, 0, sizeof(HvxSettingsRequest) + dataLength);
  request->attributeClass = mask;
  request->handle = handle;
  request->compact = compact ? 1 : 0;
  request->head.completionContext = request;
  uint8_t* data = reinterpret_cast<uint8_t*>(request + 1);
  request->head.data = data;
  request->head.length = dataLength;
  uint32_t slots = 0;
  for (const HvxSettingsEntry& e : kTable) {
    if (!(e.categories & (mask | 0x30))) continue;
    uint8_t* slot = data + 8 + slots * slotSize;
    putBe32(slot, e.id);
    if (!compact) putBe32(slot + 4, e.categories);
    ++slots;
  }
  const uint32_t valueSpace = allowance + 65536 - slots * slotSize;
  std::memcpy(data, &valueSpace, 4);
  std::memcpy(data + 4, &slots, 4);
  return request;
}

Status hvxLoadSettings(HvxSettingsRequest* request, HvxConnection* connection) {
  // The query: value-space size, slot count, the slots, the value space.
  uint8_t* data = request->head.data;
  const uint32_t slotSize = request->compact ? 8 : 12;
  uint32_t valueSpace = 0, count = 0;
  if (data && request->head.length >= 8) {
    std::memcpy(&valueSpace, data, 4);
    std::memcpy(&count, data + 4, 4);
  }
  if (!data || request->head.length < 8 || count > kHvxSettingsTableSize ||
      uint64_t{8} + uint64_t{count} * slotSize + valueSpace > request->head.length) {
    HVX_TRACE(kHvxSettingsUnit);
    pktComplete(&request->head, kStatusHvxBadRequest);
    return kStatusSuccess;
  }
  uint8_t* values = data + 8 + count * slotSize;
  uint32_t used = 0;
  uint32_t found = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* slot = data + 8 + i * slotSize;
    const uint32_t id = readBe32(slot);
    char name[9];
    valueName(id, name);
    uint32_t length = valueSpace - used;
    const Status s = configGetBinary(values + used, &length, name, kHvxSettingsStoreKey, ConfigScope::ProfileSettings);
    if (s == kStatusMoreData) {
      krv::evt::report(EV_HVX_CONFIG_SETTING_OVERFLOW, kEvtLevelError, id);
      length = 0;
    } else if (s != kStatusSuccess) {
      length = 0;
    }
    if (length) ++found;
    used += length;
    putBe32(slot + slotSize - 4, length);
  }
  // The answer: the bytes of values found where the value-space size stood.
  std::memcpy(data, &used, 4);
  if (connection) {
    const bool noStoredSettings = found == 0 && !(connection->ulConfigureFlags & 0x1);
    if ((connection->ulFlags2 & 0x2000) || noStoredSettings) {
      connection->ulFlags2 |= 0x2;
    } else {
      connection->ulFlags2 &= ~0x2002u;
    }
  }
  // Applied as a settings record: the slots as its entries, the values behind them.
  if (request->compact) {
    hvxApplySettings(connection, request->defaults, data, 8 + count * 8 + used, false, false, false);
  } else {
    std::vector<uint8_t> record(8 + count * 8 + used);
    std::memcpy(record.data(), &used, 4);
    std::memcpy(record.data() + 4, &count, 4);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* slot = data + 8 + i * slotSize;
      std::memcpy(record.data() + 8 + i * 8, slot, 4);
      std::memcpy(record.data() + 8 + i * 8 + 4, slot + 8, 4);
    }
    if (used) std::memcpy(record.data() + 8 + count * 8, values, used);
    hvxApplySettings(connection, request->defaults, record.data(), static_cast<uint32_t>(record.size()), false, false,
                     false);
  }
  pktComplete(&request->head, kStatusSuccess);
  return kStatusSuccess;
}

uint16_t hvxReadPortSettings() {
  uint32_t minLocal = 1040;
  uint32_t retries = 20;
  uint32_t clientPort = 0;
  configGetDword(&minLocal, "MinLocalPort", kHvxSettingsStoreKey, ConfigScope::ProfileSettings);
  configGetDword(&retries, "MaxPortOpenRetries", kHvxSettingsStoreKey, ConfigScope::ProfileSettings);
  configGetDword(&clientPort, "ClientLocalPort", kHvxSettingsStoreKey, ConfigScope::ProfileSettings);
  if (clientPort >= 65536) clientPort = 0;
  if (clientPort != 0) {
    minLocal = clientPort;
    retries = 0;
  }
  g_minLocalPort.store(minLocal);
  g_maxPortOpenRetries.store(retries);
  krv::evt::report(EV_HVX_SOCKET_MANAGER_CLIENT_LOCAL_PORT_CONFIG, kEvtLevelInfo, minLocal, retries, clientPort);
  return static_cast<uint16_t>(clientPort);
}

uint32_t hvxMinLocalPort() { return g_minLocalPort.load(); }
uint32_t hvxMaxPortOpenRetries() { return g_maxPortOpenRetries.load(); }
void hvxSetPortSettingsForTest(uint32_t minLocalPort, uint32_t maxPortOpenRetries) {
  g_minLocalPort.store(minLocalPort);
  g_maxPortOpenRetries.store(maxPortOpenRetries);
}

}  // namespace krv::hvx
