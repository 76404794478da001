#include "policy/dns/policy_caches.h"

#include <vector>

#include "net/packet/dns_parser.h"
#include "policy/apps/app_flows.h"
#include "policy/dns/dns_events.h"
#include "policy/dns/dns_snoop.h"
#include "policy/dns/reputation_cache.h"
#include "proxy/bridge/proxy_bridge.h"

namespace krv::policy {

namespace {

// The cache services over the started caches.
class PolicyCacheServicesImpl final : public PolicyCacheServices {
 public:
  Status appTableFindFlowProcess(const SilSockAddress* remote, uint32_t protocol, uint64_t* pid,
                                 uint64_t* secondPid) override {
    AppFlowModel* m = AppFlowModel::instance();
    if (m == nullptr || remote == nullptr) {
      if (pid) *pid = kUnknownProcessId;
      if (secondPid) *secondPid = kUnknownProcessId;
      return kStatusSuccess;
    }
    return m->findFlowProcess(*remote, static_cast<uint8_t>(protocol), pid, secondPid);
  }
  uint32_t appGetProcessIdForIdentifier(const char* identifier, const char* version) override {
    AppFlowModel* m = AppFlowModel::instance();
    return m ? m->processIdForIdentifier(identifier, version) : 0;
  }
  bool appTableHasProcess(uint64_t pid) override { return inventory().hasProcess(pid); }
  Status appTableGetProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path,
                                char16_t** version, uint32_t* versionHigh, uint32_t* versionLow) override {
    return inventory().getProcessInfo(pid, identifier, name, path, version, versionHigh, versionLow);
  }
  Status appTableAddProcess(uint64_t pid, const char16_t* identifier, const char16_t* path, const char16_t* name,
                            const char16_t* version, uint32_t versionLow, uint32_t versionHigh,
                            const char16_t* extra) override {
    return inventory().addProcess(pid, identifier, path, name, version, versionLow, versionHigh, extra);
  }
  AppProcessImage* appTableCopyProcessImage(uint64_t pid) override { return inventory().copyProcessImage(pid); }
  Status appTableReportProcess(ClientDevice* device, uint64_t pid, bool asynchronous) override {
    return inventory().reportProcess(device, pid, asynchronous);
  }
  uint32_t appTableTestAndClearNew(uint64_t pid) override { return inventory().testAndClearNew(pid); }
  bool appTableIsAppRunning(const char16_t* identifier) override { return inventory().isAppRunning(identifier); }
  void appTableRegisterPseudoApp() override { inventory().registerPseudoApp(); }
  void appTableForgetDevice(ClientDevice* device) override { inventory().forgetDevice(device); }
  void appTableClear() override { inventory().clear(); }
  int64_t appTableSnapshot(uint8_t* buffer, int64_t size) override { return inventory().snapshot(buffer, size); }
  void appTableAnnounceAll() override { inventory().announceAll(); }

  void dnsSnoopClampTtl(const PacketInfo& packet) override { snoop().clampTtl(packet); }
  void dnsSnoopParseResponse(const PacketInfo& packet) override { snoop().parseResponse(packet); }
  Status dnsSnoopRecordQuery(const PacketInfo& packet) override { return snoop().recordQuery(packet); }
  void dnsSnoopBegin(DnsSnoopContext* context, const char* name, uint16_t transactionId, uint16_t connectorGroupIndex,
                     uint8_t passthrough) override {
    snoop().begin(context, name, transactionId, connectorGroupIndex, passthrough);
  }
  void dnsSnoopAddAddress(DnsSnoopContext* context, uint32_t ttl, const SilAddress* keyAddress,
                          const SilAddress* reportedAddress) override {
    snoop().addAddress(context, ttl, keyAddress, reportedAddress);
  }
  void dnsSnoopEnd(DnsSnoopContext* context) override { snoop().end(context); }
  void dnsSnoopLookupAddress(DnsSnoopResult* out, const SilSockAddress* address) override {
    snoop().lookupAddress(out, address);
  }
  Status dnsSnoopGetName(const SilSockAddress* address, char* buffer, uint32_t size) override {
    return snoop().getName(address, buffer, size);
  }
  Status dnsSnoopSetAddressOwner(const SilAddress* address, uint64_t pid) override {
    return snoop().setAddressOwner(address, pid);
  }
  uint64_t dnsSnoopGetAddressOwner(const SilSockAddress* address) override { return snoop().getAddressOwner(address); }
  Status dnsSnoopGetQueryName(const SilSockAddress* endpoint, char* buffer, uint32_t size,
                              uint8_t* truncated) override {
    return snoop().getQueryName(endpoint, buffer, size, truncated);
  }
  void dnsSnoopForgetQuery(const SilSockAddress* endpoint) override { snoop().forgetQuery(endpoint); }
  void dnsSnoopPurge() override { snoop().purge(); }

  bool reputationIsActive() override { return reputation().isActive(); }
  bool reputationBlockingActive() override { return reputation().blockingActive(); }
  Status reputationLookup(const char* hostName, ReputationRecord* out, uint32_t eventLevel) override {
    return reputation().lookup(hostName, out, eventLevel);
  }
  Status reputationStartQuery(const char* hostName, const PacketInfo* packet) override {
    return reputation().startQuery(hostName, packet);
  }
  Status reputationHoldQuery(const char* hostName, const PacketInfo& packet) override {
    return reputation().holdQuery(hostName, packet);
  }
  // The address's most recent snooped name, then its reputation.
  Status reputationOfAddress(const SilSockAddress* address, uint32_t eventLevel, ReputationSnapshot* out) override {
    char name[256];
    const Status named = snoop().getName(address, name, sizeof name);
    if (named != kStatusSuccess) return named;
    ReputationRecord record{};
    const Status s = reputation().lookup(name, &record, eventLevel);
    if (s == kStatusSuccess) reputationCopySnapshot(record, out);
    return s;
  }
  void reputationCacheFlush(uint32_t mode) override { reputation().flush(mode); }
  void reputationCachePurge() override { reputation().purge(); }
  // Message 80: a payload shorter than its fixed part is refused; each query
  // the answer releases goes back to the proxy bridge's packet input.
  Status rpcHandleReputationAnswer(const uint8_t* payload, uint32_t length) override {
    if (payload == nullptr || length < sizeof(ReputationRecord)) return kStatusFail;
    std::vector<PacketInfo*> released;
    const Status s = reputationHandleAnswer(payload, length, &released);
    for (PacketInfo* packet : released) {
      DnsPacketInfo dns;
      const DnsName name = packetInfoParseFrom(dns, *packet) == kStatusSuccess ? dnsFirstRecord(dns) : DnsName();
      krv::evt::report(EV_REPCACHE_PACKET_RELEASED, kEvtLevelTrace, name.text);
      vpn::proxy::proxyManagerNotify(*packet);
      reputationFreeHeld(packet);
    }
    return failed(s) ? s : kStatusSuccess;
  }
  Status rpcHandleReputationPurge() override {
    krv::evt::report(EV_CLIENT_REPCACHE_FLUSH_REQUESTED, kEvtLevelInfo);
    reputation().purge();
    return kStatusSuccess;
  }

 private:
  static AppInventory& inventory() { return *AppInventory::instance(); }
  static DnsSnoopCache& snoop() { return *DnsSnoopCache::instance(); }
  static ReputationCache& reputation() { return *ReputationCache::instance(); }
};

PolicyCacheServicesImpl g_policyCacheServices;

}  // namespace

bool policyCachesStart(ProcessStartProbe probe) {
  if (!AppFlowModel::start() || !AppInventory::start(std::move(probe)) || !DnsSnoopCache::start() ||
      !ReputationCache::start()) {
    policyCachesStop();
    return false;
  }
  setPolicyCacheServices(&g_policyCacheServices);
  return true;
}

void policyCachesStop() {
  setPolicyCacheServices(nullptr);
  ReputationCache::stop();
  DnsSnoopCache::stop();
  AppInventory::stop();
  AppFlowModel::stop();
}

uint32_t policyCacheLocksHeld() { return appInventoryLocksHeld() + dnsCacheLocksHeld(); }

}  // namespace krv::policy
