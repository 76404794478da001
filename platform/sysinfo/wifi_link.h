// The kernel's facts of a Wi-Fi link, asked over generic netlink (nl80211):
// the network's name, the access point, the channel, the transmit power and
// rate, the signal and the regulatory country. Owned by the
// system-information layer. The security mode is not known to the kernel and
// stays unknown.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/sysinfo/system_info.h"
#include "core/status.h"

namespace krv::platform {

// Channel number of a frequency in MHz (2.4, 5, 6 and 60 GHz bands); 0 for
// others.
int64_t wifiChannelOfFrequency(uint32_t megahertz);
// Milliwatts of a transmit power level in mBm (hundredths of dBm), rounded.
int64_t wifiMilliwattsOfLevel(int32_t mbm);

// Readers of the attributes of nl80211 answers (the generic-netlink payload
// after its 4-byte header). Each fills what it finds in `facts` and returns
// false for malformed attributes; what was read before stays.
//   interface: SSID (only when valid UTF-8), frequency -> channel, power
//   station:   the peer's address -> BSSID, signal -> RSSI, transmit rate
//              and the PHY mode of its rate
//   regulatory: the country code (not the world domain "00")
bool readWifiInterfaceAttributes(std::span<const uint8_t> attributes, WifiInterfaceFacts* facts,
                                 uint32_t* frequency);
bool readWifiStationAttributes(std::span<const uint8_t> attributes, uint32_t frequency, WifiInterfaceFacts* facts);
bool readWifiRegulatoryAttributes(std::span<const uint8_t> attributes, WifiInterfaceFacts* facts);

// Asks nl80211 about the interface with that index and fills what the kernel
// knows; kStatusFail when nl80211 cannot be asked (what was read stays).
Status queryWifiLink(uint32_t interfaceIndex, WifiInterfaceFacts* facts);

}  // namespace krv::platform
