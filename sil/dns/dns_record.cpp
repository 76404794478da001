#include "sil/dns/dns_record.h"

namespace sil::dns {

DnsRecord::DnsRecord(std::string name_, uint32_t ttl_, const SilAddress& address) : name(std::move(name_)), ttl(ttl_) {
  if (silFamily(address) == kSilFamilyIpv4) {
    type = kDnsRecordTypeA;
    data.assign(address.m_address.ipv4.addr_b, address.m_address.ipv4.addr_b + 4);
  } else {
    type = kDnsRecordTypeAaaa;
    data.assign(address.m_address.ipv6.addr, address.m_address.ipv6.addr + 16);
  }
}

}  // namespace sil::dns
