#include "diagnostics/probes/icmp/icmp_session_source.h"

#include <mutex>

namespace diags::icmp {
namespace {

std::mutex& sessionFactoryMutex() {
  static std::mutex m;
  return m;
}
IcmpSessionFactory& sessionFactory() {
  static IcmpSessionFactory f;
  return f;
}

}  // namespace

std::shared_ptr<sil::icmp::Session> createIcmpSession(uint16_t family, int tunnelMode) {
  IcmpSessionFactory factory;
  {
    std::lock_guard<std::mutex> g(sessionFactoryMutex());
    factory = sessionFactory();
  }
  if (factory) return factory(family, tunnelMode);
  return sil::icmp::Session::create(
      family, tunnelMode == 0 ? sil::icmp::TunnelMode::InsideTunnel : sil::icmp::TunnelMode::OutsideTunnel);
}

void setIcmpSessionFactory(IcmpSessionFactory factory) {
  std::lock_guard<std::mutex> g(sessionFactoryMutex());
  sessionFactory() = std::move(factory);
}

}  // namespace diags::icmp
