#include "sil/dnssd/dns_service.h"

#include <atomic>

#include "sil/dnssd/cares_dns_service.h"

namespace krv::platform {
namespace {

std::atomic<DnsService*> g_installed{nullptr};

}  // namespace

DnsService& dnsService() {
  if (DnsService* s = g_installed.load(std::memory_order_acquire)) return *s;
  static CaresDnsService system;
  return system;
}

void setDnsService(DnsService* service) { g_installed.store(service, std::memory_order_release); }

}  // namespace krv::platform
