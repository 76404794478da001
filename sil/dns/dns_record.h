// One DNS resource record value, as the DNS service queries deliver them and
// the DNS proxy answers with them: owner name, type, TTL and data (names in
// the data in full wire form). Used by the DNS service queries (sil/dns) and
// the DNS proxy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ip/address.h"

namespace sil::dns {

struct DnsRecord {
  DnsRecord() = default;
  DnsRecord(std::string name_, uint16_t type_, uint32_t ttl_, std::vector<uint8_t> data_)
      : name(std::move(name_)), type(type_), ttl(ttl_), data(std::move(data_)) {}
  // An A record (4 data bytes) from an IPv4 address, an AAAA record (16
  // bytes) from any other.
  DnsRecord(std::string name_, uint32_t ttl_, const SilAddress& address);

  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> data;
};

using DnsRecordVector = std::vector<DnsRecord>;

constexpr uint16_t kDnsRecordTypeA = 1;
constexpr uint16_t kDnsRecordTypeCname = 5;
constexpr uint16_t kDnsRecordTypeAaaa = 28;

}  // namespace sil::dns
