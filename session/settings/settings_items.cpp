#include "session/settings/settings_items.h"

#include <algorithm>
#include <cstring>

#include "session/settings/settings_events.h"
#include "eventlog/event_record.h"

namespace {

namespace ev = krv::settingsev;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void append16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void append32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void addDns4(VnicConfigInfo* config, const uint8_t* address) {
  if (config->dnsCount >= kVnicMaxAddresses) return;
  SilAddress& a = config->dns[config->dnsCount++];
  a = SilAddress{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  std::memcpy(a.m_address.ipv4.addr_b, address, 4);
}

}  // namespace

Status settingsWalkItems(const uint8_t* bytes, uint32_t length,
                         const std::function<void(const SettingsItem&)>& visit) {
  uint32_t at = 0;
  while (at < length) {
    const uint32_t left = length - at;
    if (left < kSettingsItemHeader || le32(bytes + at + 4) > left - kSettingsItemHeader) {
      krv::evt::report(ev::EV_ZANRPC_MISMATCHED_LENGTH, kEvtLevelWarning, at);
      return kStatusCheckFailed;
    }
    SettingsItem item{le16(bytes + at), le16(bytes + at + 2), bytes + at + kSettingsItemHeader, le32(bytes + at + 4)};
    visit(item);
    at += kSettingsItemHeader + item.length;
  }
  return kStatusSuccess;
}

void SettingsItemWriter::put(uint16_t type, uint16_t id, const void* data, uint32_t length) {
  const uint64_t need = uint64_t{kSettingsItemHeader} + length;
  if (buffer_ == nullptr) {
    size_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{size_} + need, UINT32_MAX));
    return;
  }
  if (need > capacity_ - size_) {
    if (status_ == kStatusSuccess) krv::evt::report(ev::EV_ZANRPC_MISMATCHED_LENGTH, kEvtLevelWarning, size_);
    status_ = kSettingsWriterOverflow;
    return;
  }
  uint8_t* p = buffer_ + size_;
  put16(p, type);
  put16(p + 2, id);
  put32(p + 4, length);
  if (length) std::memcpy(p + kSettingsItemHeader, data, length);
  size_ += static_cast<uint32_t>(need);
}

std::vector<uint8_t> buildDigestReportPayload(uint32_t userId, const std::vector<uint8_t>& cookie) {
  uint8_t user[4];
  put32(user, userId);
  auto writeItems = [&](SettingsItemWriter& w) {
    w.put(kItemUserId, 0, user, 4);
    w.put(kItemCookie, 0, cookie.data(), static_cast<uint32_t>(cookie.size()));
  };
  SettingsItemWriter measure;
  writeItems(measure);
  std::vector<uint8_t> out(measure.size());
  SettingsItemWriter writer(out.data(), static_cast<uint32_t>(out.size()));
  writeItems(writer);
  if (failed(writer.status())) return {};
  return out;
}

std::vector<uint8_t> buildLegacyDigestPayload(uint32_t userId, const uint8_t digest[16]) {
  std::vector<uint8_t> out;
  append32(&out, userId);
  out.insert(out.end(), digest, digest + 16);
  return out;
}

std::vector<uint8_t> buildSettingsSyncPayload(const uint8_t digest[16], const uint8_t policyHash[16],
                                              const uint8_t* cookie, uint32_t cookieLength) {
  std::vector<uint8_t> out;
  out.reserve(54 + cookieLength);
  append32(&out, 3);
  append32(&out, 1);
  append16(&out, 16);
  out.insert(out.end(), digest, digest + 16);
  append32(&out, 2);
  append16(&out, 16);
  out.insert(out.end(), policyHash, policyHash + 16);
  append32(&out, 3);
  append16(&out, static_cast<uint16_t>(cookieLength));
  if (cookieLength) out.insert(out.end(), cookie, cookie + cookieLength);
  return out;
}

void vnicConfigClear(VnicConfigInfo* config) {
  *config = VnicConfigInfo{};
  std::memset(config->dhcp4Options, 0xFF, sizeof config->dhcp4Options);
  std::memset(config->dhcp6Options, 0xFF, sizeof config->dhcp6Options);
}

bool settingsApplyNetworkItem(const SettingsItem& item, VnicConfigInfo* config, PushNetworkExtras* extras) {
  const uint8_t* d = item.data;
  const uint32_t n = item.length;
  switch (item.type) {
    case kItemDns4:
      if (n < 6 || config->dnsCount >= kVnicMaxAddresses) return false;
      addDns4(config, d + 2);
      return true;
    case kItemDhcp4:
      if (n > kVnicMaxDhcpOptionBytes) return false;
      std::memcpy(config->dhcp4Options, d, n);
      config->dhcp4OptionsLength = n;
      return true;
    case kItemDhcp6:
      if (n > kVnicMaxDhcpOptionBytes) return false;
      std::memcpy(config->dhcp6Options, d, n);
      config->dhcp6OptionsLength = n;
      return true;
    case kItemServerVersion:
      if (n < 12) return false;
      std::memcpy(extras->serverVersion, d, 12);
      extras->serverVersionSet = true;
      return true;
    case kItemAddress4: {
      if (n < 12 || config->ipCount >= kVnicMaxAddresses) return false;
      uint32_t address;
      std::memcpy(&address, d + 4, 4);
      const uint8_t prefix = std::min<uint8_t>(d[8], 32);
      tagSIL_NETADDRESS_GENERIC& a = config->ip[config->ipCount++];
      a = tagSIL_NETADDRESS_GENERIC{};
      a.ipv4.address.addr_family = kSilFamilyIpv4;
      a.ipv4.address.addr = address;
      a.ipv4.prefix_length = prefix;
      return true;
    }
    case kItemAddress6: {
      if (n < 24 || config->ipCount >= kVnicMaxAddresses) return false;
      tagSIL_NETADDRESS_GENERIC& a = config->ip[config->ipCount++];
      a = tagSIL_NETADDRESS_GENERIC{};
      a.ipv6.address.addr_family = kSilFamilyIpv6;
      std::memcpy(a.ipv6.address.addr, d + 4, 16);
      a.ipv6.prefix_length = std::min<uint8_t>(d[20], 128);
      extras->hasIpv6 = true;
      return true;
    }
    case kItemDns6: {
      if (n < 24 || config->dns6Count >= kVnicMaxAddresses) return false;
      SilAddress& a = config->dns6[config->dns6Count++];
      a = SilAddress{};
      const uint16_t recordLength = le16(d);
      const uint16_t family = le16(d + 2);
      if (recordLength < 24 || (family != 0 && family != kSilFamilyIpv6)) return true;  // an empty entry
      a.m_address.ipv6.addr_family = kSilFamilyIpv6;
      std::memcpy(&a.m_address.ipv6.pad, d + 20, 2);  // the port, network order
      std::memcpy(a.m_address.ipv6.addr, d + 4, 16);
      return true;
    }
    case kItemConfigValue:
      if (n != 4) return false;
      extras->configValue = le32(d);
      return true;
    default:
      return false;
  }
}

Status parseLegacySettingsPush(const uint8_t* payload, uint32_t length, LegacySettingsPush* out,
                               VnicConfigInfo* config, PushNetworkExtras* extras) {
  // Records A and B: u16 length (6), u16, u32.
  if (length < 16) return kStatusCheckFailed;
  std::memcpy(&out->address, payload + 4, 4);
  std::memcpy(&out->mask, payload + 12, 4);
  uint32_t at = 16;
  if (length - at < 4) return kStatusCheckFailed;
  const uint16_t recordLength = le16(payload + at);
  if (recordLength < 2 || recordLength > length - at - 2) return kStatusCheckFailed;
  if (recordLength >= 10) out->blob.assign(payload + at + 4, payload + at + 2 + recordLength);
  at += 2u + recordLength;
  while (at < length) {
    if (length - at < 2) return kStatusCheckFailed;
    const uint8_t itemLength = payload[at];
    const uint8_t type = payload[at + 1];
    if (itemLength > length - at - 2) return kStatusCheckFailed;
    const uint8_t* data = payload + at + 2;
    if (type == 0xFF && itemLength >= 6) {
      if (config->dnsCount < kVnicMaxAddresses) {
        krv::evt::report(krv::settingsev::EV_ZAN_VIRT_DNS, kEvtLevelDebug, le32(data + 2));
        addDns4(config, data + 2);
      }
    } else if (type == 0xFC) {
      uint32_t take = itemLength;
      if (config->dhcp4OptionsLength + take > kVnicMaxDhcpOptionBytes) {
        take = config->dhcp4OptionsLength >= kVnicMaxDhcpOptionBytes - 1
                   ? 0
                   : kVnicMaxDhcpOptionBytes - 1 - config->dhcp4OptionsLength;
      }
      std::memcpy(config->dhcp4Options + config->dhcp4OptionsLength, data, take);
      config->dhcp4OptionsLength += take;
    } else if (type == 0xFB && itemLength == 12) {
      std::memcpy(extras->serverVersion, data, 12);
      extras->serverVersionSet = true;
    }
    at += 2u + itemLength;
  }
  return kStatusSuccess;
}

namespace {
struct ServerVersion {
  uint32_t protocol;  // major << 16 | minor
  uint32_t version;
};
ServerVersion readServerVersion(const uint8_t r[12]) {
  return {(uint32_t{le16(r + 2)} << 16) | le16(r + 4), (uint32_t{le16(r + 6)} << 16) | le16(r + 8)};
}
}  // namespace

bool serverVersionIsCurrent(const uint8_t record[12]) {
  const ServerVersion v = readServerVersion(record);
  return v.protocol > 0x20008 || (v.protocol == 0x20008 && v.version >= ((10u << 16) | 20));
}

bool serverVersionTooOld(const uint8_t record[12]) {
  const ServerVersion v = readServerVersion(record);
  return v.protocol < 0x20008 || (v.protocol == 0x20008 && v.version < ((10u << 16) | 80));
}

bool dhcpSynthesizeServerIdentifier(VnicConfigInfo* config) {
  uint8_t* o = config->dhcp4Options;
  const uint32_t length = std::min<uint32_t>(config->dhcp4OptionsLength, kVnicMaxDhcpOptionBytes);
  uint32_t at = 0;
  if (length >= 4 && o[0] == 99 && o[1] == 130 && o[2] == 83 && o[3] == 99) at = 4;
  const uint8_t* router = nullptr;
  uint32_t end = UINT32_MAX;
  while (at < length) {
    const uint8_t code = o[at];
    if (code == 0) {
      ++at;
      continue;
    }
    if (code == 255) {
      end = at;
      break;
    }
    if (length - at < 2 || o[at + 1] > length - at - 2) return false;
    if (code == 54) return false;
    if (code == 3 && o[at + 1] >= 4 && router == nullptr) router = o + at + 2;
    at += 2u + o[at + 1];
  }
  if (end == UINT32_MAX) return false;
  uint8_t insert[13];
  uint32_t n = 0;
  uint8_t value[4];
  if (router) {
    std::memcpy(value, router, 4);
  } else {
    // The first IPv4 virtual address.
    std::memset(value, 0, 4);
    for (uint32_t i = 0; i < std::min<uint32_t>(config->ipCount, kVnicMaxAddresses); ++i) {
      if (config->ip[i].ipv4.address.addr_family != kSilFamilyIpv4) continue;
      std::memcpy(value, &config->ip[i].ipv4.address.addr, 4);
      break;
    }
    insert[n++] = 3;
    insert[n++] = 4;
    std::memcpy(insert + n, value, 4);
    n += 4;
  }
  insert[n++] = 54;
  insert[n++] = 4;
  std::memcpy(insert + n, value, 4);
  n += 4;
  insert[n++] = 255;
  if (end + n > kVnicMaxDhcpOptionBytes) return false;
  std::memcpy(o + end, insert, n);
  config->dhcp4OptionsLength = end + n;
  return true;
}
