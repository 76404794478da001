// KRVAdapterInfo: one usable physical network adapter as the analytics
// pipeline and the diagnostic tests see it (identity, addresses, type, rank
// in the roaming table, Wi-Fi details, display name, hardware address), and
// KRVAdapterByteCounts: the cumulative 32-bit byte counters of one interface.
//
// The list is assembled from three sources, in order: the engine's roaming
// interface table (which adapters, their addresses, MTU, rank and raw
// flags), the Wi-Fi details of each (wifiInfoForInterface) and the platform's
// interface catalogue (display name, hardware address, Ethernet type, which
// wins over a Wi-Fi classification). Fresh lists are built on every call;
// nothing is cached except the exclusion set.
//
// The walk over a copy of the roaming table (adaptersFromRoamTableBlock)
// takes the bytes it is given, never the counts the table claims. The two
// operations that query the live engine, adapters and
// getAdaptersFromRoamTable, are defined in krv_reporting_model_engine
// (reporting/model/engine), which links the roaming table and the session
// core; everything else here stays a leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct SilSockAddress;

namespace krv::reporting {

// Adapter types.
constexpr int64_t kAdapterTypeCellular = 0;
constexpr int64_t kAdapterTypeWired = 1;  // wired or other
constexpr int64_t kAdapterTypeWifi = 2;

// Interface flag bits of the roaming table that the reading looks at.
constexpr uint32_t kAdapterFlagTunnel = 0x1;    // the tunnel's own virtual adapter
constexpr uint32_t kAdapterFlagLoopback = 0x2;
constexpr uint32_t kAdapterFlagUtun = 0x4;      // a point-to-point tunnel interface
constexpr uint32_t kAdapterFlagCellular = 0x10;
constexpr uint32_t kAdapterFlagWifi = 0x20;

struct KRVAdapterByteCounts;

struct KRVAdapterInfo {
  uint32_t interfaceIndex = 0;
  int64_t adapterType = 0;
  std::string name;
  std::vector<std::string> ipv4Addresses;
  std::vector<std::string> ipv6Addresses;
  int32_t mtu = 0;
  std::optional<std::string> ssid;
  std::optional<std::string> bssid;  // "00:1a:2b:3c:4d:5e"
  bool isTessaruAdapter = false;     // carries the tunnel's own traffic
  bool wifiSecurityEnabled = false;
  std::optional<std::string> wifiAuthAlgorithm;
  uint32_t rank = 0;  // 1 preferred, larger less preferred, 0 unranked
  std::optional<std::string> displayName;
  std::optional<std::string> macAddress;
  int64_t rssi = 0;
  int64_t channel = 0;
  std::optional<std::string> wifiPhysicalLayerMode;
  bool powerOn = false;
  uint32_t sil_if_flags = 0;  // the roaming table's raw flags

  // getAdaptersFromRoamTable, then appendWifiData and appendExtendedData.
  static std::vector<KRVAdapterInfo> adapters();
  // The usable adapters of the live roaming table, matched against the
  // tunnel connection's local address; empty when the table cannot be had.
  static std::vector<KRVAdapterInfo> getAdaptersFromRoamTable();
  // The usable adapters of a copy of the roaming table (count, four reserved
  // bytes, RoamInterface records). Records of the tunnel's own adapter,
  // loopback and tunnel interfaces, and excluded names, are skipped. With a
  // local address of a family other than 0, the first adapter holding it is
  // the tunnel's adapter (IPv6 scopes compared only when both are nonzero).
  static std::vector<KRVAdapterInfo> adaptersFromRoamTableBlock(std::span<const uint8_t> table,
                                                                const SilSockAddress* localAddress);
  // Fills the Wi-Fi fields (and type 2) of every adapter with Wi-Fi details.
  static void appendWifiData(std::vector<KRVAdapterInfo>& adapters);
  // Fills displayName and macAddress from the interface catalogue, and type 1
  // for Ethernet interfaces.
  static void appendExtendedData(std::vector<KRVAdapterInfo>& adapters);
  // True for a name that is not reported: absent, or, without digits at
  // either end and lower-cased, one of ap, awdl, bridge, ehc, fw, gif, ipsec,
  // p2p, stf, vhc, xhc.
  static bool excludeAdapter(const std::optional<std::string>& name);
  // One record per entry of the interface-address list, in its order; only
  // link entries carry counters, and the list puts them first. Empty when
  // the list cannot be read.
  static std::vector<KRVAdapterByteCounts> adapterByteCounts();

  // The adapter as one line for logs.
  std::string description() const;
};

struct KRVAdapterByteCounts {
  KRVAdapterByteCounts() = default;
  explicit KRVAdapterByteCounts(uint32_t interfaceIndex) : index(interfaceIndex) {}

  uint32_t index = 0;
  uint32_t sent = 0;  // output bytes, wrapping at 2^32
  uint32_t recv = 0;  // input bytes, wrapping at 2^32
};

}  // namespace krv::reporting
