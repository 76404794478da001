#include "policy/mcast/mcast_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "net/packet/packet_parser.h"
#include "policy/mcast/mcast_events.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/bridge/proxy_classifier.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "proxy/statistics/proxy_statistics.h"
#include "core/clock.h"
#include "core/delayed_callback.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/tick_count.h"
#include "eventlog/event_record.h"
#include "base/packet/checksum.h"

using namespace krv::policy;

namespace {

constexpr uint8_t kIgmpV2Report = 0x16;
constexpr uint8_t kIgmpV3Report = 0x22;
constexpr uint8_t kMldV1Report = 131;
constexpr uint8_t kMldV2Report = 143;
constexpr uint64_t kGenericApplicationId = 2;

struct GroupKey {
  uint8_t bytes[24];
};

struct GroupEntry {
  SilSockAddress group;
  uint32_t firstTick;
  uint32_t lastTick;
};

struct GroupKeyTraits {
  static uint32_t hash(const GroupKey& k) { return vpn::proxy::fnv1a32(k.bytes, sizeof k.bytes); }
  static int compare(const GroupKey& a, const GroupKey& b) {
    return vpn::proxy::compareKeyBytes(a.bytes, b.bytes, sizeof a.bytes);
  }
  static bool equal(const GroupKey& a, const GroupKey& b) { return std::memcmp(a.bytes, b.bytes, 24) == 0; }
  static void onRemove(const GroupKey&, GroupEntry&) {}
};

using GroupTable = vpn::proxy::HashTable<GroupKey, GroupEntry, 64, GroupKeyTraits>;

struct McastState {
  GroupTable groups;
  std::mutex timerMu;
  uint32_t timerId = 0;
  bool timerRunning = false;  // between start and stop: only then is the timer armed again
};

// Timer callbacks in progress (stop waits for them before freeing the state).
std::atomic<uint32_t> g_callbacksRunning{0};

std::atomic<McastState*> g_state{nullptr};
std::atomic<McastPacketSubmit> g_submit{nullptr};
std::atomic<uint32_t> g_identification{0};
std::atomic<bool> g_identificationStarted{false};

McastState* state() { return g_state.load(std::memory_order_acquire); }

vpn::proxy::ProxyStatistics::Mcast& counters() { return vpn::proxy::proxyStatistics().rpcProxy.s_mcast; }

bool enabled() {
  const ProxyMulticastSettings s = proxyMulticastSettings();
  return s.multicastEnabled && s.serverMulticastCapable;
}

bool active() { return vpnGetConnectionState() == kVpnConnected; }

GroupKey keyOf(const SilSockAddress& group) {
  GroupKey k{};
  std::memcpy(k.bytes, group.m_address.raw, sizeof k.bytes);
  return k;
}

SilSockAddress groupV4(const uint8_t* a) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  std::memcpy(s.m_address.ipv4.addr_b, a, 4);
  return s;
}

SilSockAddress groupV6(const uint8_t* a) {
  SilSockAddress s{};
  s.m_address.ipv6.addr_family = kSilFamilyIpv6;
  std::memcpy(s.m_address.ipv6.addr, a, 16);
  return s;
}

bool allZero(const uint8_t* a, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i]) return false;
  }
  return true;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A version-3 or version-2 group record's join rule.
bool recordJoins(uint8_t type, uint16_t sources, const uint8_t* group, size_t groupBytes) {
  if (type < 1 || type > 4) return false;
  if (allZero(group, groupBytes)) return false;
  if ((type == 1 || type == 3) && sources == 0) return false;  // an empty include list leaves
  return true;
}

// Walks group records of `recordHead` bytes before the sources (IGMPv3: 8,
// MLDv2: 20) with `addressBytes` per source.
void walkRecords(const uint8_t* m, uint32_t length, uint32_t minimum, uint32_t recordHead, uint32_t addressBytes,
                 std::vector<McastGroupRecord>* out) {
  if (length < 8) return;
  const uint16_t count = be16(m + 6);
  if (count == 0 || length < minimum) return;
  uint32_t at = 8;
  for (uint16_t read = 0; read < count && length - at >= recordHead; ++read) {
    const uint8_t* r = m + at;
    const uint16_t sources = be16(r + 2);
    const uint64_t size = uint64_t{recordHead} + uint64_t{addressBytes} * sources + 4ull * r[1];
    if (size > length - at) break;
    if (recordJoins(r[0], sources, r + 4, addressBytes)) {
      out->push_back({kMcastJoin, static_cast<uint16_t>(addressBytes == 4 ? kSilFamilyIpv4 : kSilFamilyIpv6),
                      addressBytes == 4 ? groupV4(r + 4) : groupV6(r + 4)});
    }
    at += static_cast<uint32_t>(size);
  }
}

struct BatchWork {
  RequestBlock block;
  std::vector<McastGroupRecord> records;
  uint16_t family;
};

Status batchRoutine(void* context, Status status) {
  auto* work = static_cast<BatchWork*>(context);
  if (status != kStatusCancelled) mcastProcessRecords(work->records, work->family);
  delete work;
  return kStatusSuccess;
}

void post(std::vector<McastGroupRecord> records, uint16_t family) {
  if (records.empty()) return;
  auto* work = new (std::nothrow) BatchWork();
  if (work == nullptr) return;
  work->block.requestCode = kRpcRequestCallRoutine;
  work->block.completion = batchRoutine;
  work->block.completionContext = work;
  work->records = std::move(records);
  work->family = family;
  if (rpcQueueRequest(&work->block, 0) != kStatusSuccess) {
    mcastProcessRecords(work->records, family);
    delete work;
  }
}

bool admitted(const SilSockAddress& group) {
  SilAddress address{};
  std::memcpy(&address, &group, sizeof address);
  if (!vpn::proxy::proxyMulticastAdmitted(address, 255)) return false;
  SilSockAddress unspecified{};
  unspecified.m_address.ipv4.addr_family = silFamily(group);
  FlowVerdict verdict{};
  return policyGetFlowVerdict(2, kUnknownApplicationIdentifier16, kGenericApplicationId, 0, 0, &unspecified, &group, 2,
                              clientVirtualAdapterIndex(), 0, 0, 0, &verdict, nullptr, 0) == POLICY_RESULT_ALLOW;
}

void armTimer(McastState& s, uint32_t delayMs);

void timerFired(void*, void*);

struct QueryWork {
  RequestBlock block;
};

Status queryRoutine(void* context, Status status) {
  auto* work = static_cast<QueryWork*>(context);
  if (status != kStatusCancelled) mcastRunQuery();
  delete work;
  return kStatusSuccess;
}

void timerFired(void*, void*) {
  g_callbacksRunning.fetch_add(1);
  struct Done {
    ~Done() { g_callbacksRunning.fetch_sub(1); }
  } done;
  McastState* s = state();
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> g(s->timerMu);
    s->timerId = 0;
  }
  if (!active()) {
    armTimer(*s, kMcastQueryIdleMs);
    return;
  }
  auto* work = new (std::nothrow) QueryWork();
  if (work == nullptr) return;
  work->block.requestCode = kRpcRequestCallRoutine;
  work->block.completion = queryRoutine;
  work->block.completionContext = work;
  if (rpcQueueRequest(&work->block, 0) != kStatusSuccess) delete work;  // the timer stays unarmed
}

// Arms the timer unless it is armed.
void armTimer(McastState& s, uint32_t delayMs) {
  std::lock_guard<std::mutex> g(s.timerMu);
  if (s.timerId != 0 || !s.timerRunning) return;
  s.timerId = scheduleDelayedCallback(delayMs, timerFired, nullptr, nullptr);
}

void submit(std::vector<uint8_t> packet) {
  PacketInfo info;
  if (packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) !=
      kStatusSuccess) {
    return;
  }
  if (McastPacketSubmit s = g_submit.load()) {
    s(info);
  } else {
    vpn::proxy::proxyManagerSubmit(info);
  }
}

uint16_t nextIdentification() {
  if (!g_identificationStarted.exchange(true)) {
    g_identification.store(static_cast<uint32_t>(krv::processClock().monotonicMs()));
  }
  return static_cast<uint16_t>(g_identification.fetch_add(1));
}

}  // namespace

Status mcastProxyStart() {
  if (state() != nullptr) return kStatusSuccess;
  auto* s = new (std::nothrow) McastState();
  if (s == nullptr) return kStatusNoMemory;
  McastState* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, s)) delete s;
  return kStatusSuccess;
}

void mcastProxyStop() {
  McastState* s = state();
  if (s == nullptr) return;
  mcastStopQueryTimerNow();
  g_state.store(nullptr, std::memory_order_release);
  while (g_callbacksRunning.load() != 0) std::this_thread::yield();
  s->groups.clear();
  delete s;
}

std::vector<McastGroupRecord> mcastParseIgmp(const uint8_t* m, uint32_t length) {
  std::vector<McastGroupRecord> out;
  if (m == nullptr || length < 4) return out;
  if (m[0] == kIgmpV2Report) {
    if (length >= 8 && !allZero(m + 4, 4)) out.push_back({kMcastJoin, kSilFamilyIpv4, groupV4(m + 4)});
  } else if (m[0] == kIgmpV3Report) {
    walkRecords(m, length, 16, 8, 4, &out);
  }
  return out;
}

std::vector<McastGroupRecord> mcastParseMld(const uint8_t* m, uint32_t length) {
  std::vector<McastGroupRecord> out;
  if (m == nullptr || length < 4) return out;
  if (m[0] == kMldV1Report) {
    if (length == 24 && !allZero(m + 8, 16)) out.push_back({kMcastJoin, kSilFamilyIpv6, groupV6(m + 8)});
  } else if (m[0] == kMldV2Report && length >= 8) {
    walkRecords(m, length, 28, 20, 16, &out);
  }
  return out;
}

void mcastSnoopIgmpPacket(const PacketInfo& packet) {
  if (!enabled() || !packet.isIpv4() || packet.m_transport.m_igmp == nullptr) return;
  const auto* m = reinterpret_cast<const uint8_t*>(packet.m_transport.m_igmp);
  const uint32_t length = packet.m_transport.m_headerSize + packet.m_transport.m_dataSize;
  const uint32_t present = static_cast<uint32_t>(packet.m_pktBuf.data + packet.m_pktBuf.totalSize - m);
  post(mcastParseIgmp(m, std::min(length, present)), kSilFamilyIpv4);
}

void mcastSnoopMldPacket(const PacketInfo& packet) {
  if (!enabled() || !packet.isIpv6() || packet.m_transport.m_icmpv6 == nullptr) return;
  if (packet.m_network.m_isFragment && packet.m_network.m_fragmentOffset != 0) return;
  const auto* m = reinterpret_cast<const uint8_t*>(packet.m_transport.m_icmpv6);
  const uint32_t length = packet.m_transport.m_headerSize + packet.m_transport.m_dataSize;
  const uint32_t present = static_cast<uint32_t>(packet.m_pktBuf.data + packet.m_pktBuf.totalSize - m);
  post(mcastParseMld(m, std::min(length, present)), kSilFamilyIpv6);
}

void mcastProcessRecords(const std::vector<McastGroupRecord>& records, uint16_t family) {
  McastState* s = state();
  if (s == nullptr) return;
  std::vector<McastGroupRecord> queue;
  const uint32_t now = getTickCountMs();
  for (const McastGroupRecord& r : records) {
    if (r.operation != kMcastJoin) continue;
    const GroupKey key = keyOf(r.group);
    const bool ok = admitted(r.group);
    GroupTable::Entry* e = s->groups.find(key);
    if (e == nullptr) {
      if (ok) {
        if (s->groups.insert(key, GroupEntry{r.group, now, now}) == kStatusSuccess) queue.push_back(r);
      } else {
        krv::evt::report(EV_QZ_CLIENT_MULTICAST_GROUP_POLICY_BLOCK, kEvtLevelDebug, r.group);
      }
      continue;
    }
    if (ok) {
      e->value.lastTick = now;
      krv::evt::report(EV_QZ_CLIENT_MULTICAST_GROUP_POLICY_ALLOW, kEvtLevelDebug, r.group);
    } else {
      s->groups.removeEntry(e);
      krv::evt::report(EV_QZ_CLIENT_MULTICAST_GROUP_POLICY_CHANGE, kEvtLevelDebug, r.group);
      queue.push_back({kMcastLeave, r.family, r.group});
    }
    s->groups.releaseEntry(e);
  }
  if (!queue.empty()) mcastSendRecords(queue, family);
}

void mcastSendRecords(const std::vector<McastGroupRecord>& records, uint16_t family) {
  const uint32_t entrySize = family == kSilFamilyIpv6 ? 28 : 16;
  for (size_t start = 0; start < records.size(); start += kMcastMaxEntriesPerMessage) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kMcastMaxEntriesPerMessage, records.size() - start));
    const uint32_t size = 4 + n * entrySize;
    uint8_t* payload = nullptr;
    RequestBlock* request =
        rpcAllocMessage(nullptr, &payload, size, 0, 0, kRpcMsgMulticastMembership, 0, rpcNextSequence(), 0);
    if (request == nullptr || payload == nullptr) {
      ++counters().s_groupMembershipReportsErrors;
      continue;
    }
    std::memset(payload, 0, size);
    payload[0] = static_cast<uint8_t>(family);
    payload[1] = static_cast<uint8_t>(family >> 8);
    payload[2] = static_cast<uint8_t>(n);
    payload[3] = static_cast<uint8_t>(n >> 8);
    for (uint32_t i = 0; i < n; ++i) {
      const McastGroupRecord& r = records[start + i];
      uint8_t* e = payload + 4 + i * entrySize;
      e[0] = static_cast<uint8_t>(r.operation);
      e[4] = static_cast<uint8_t>(family == kSilFamilyIpv6 ? 24 : 12);
      e[6] = static_cast<uint8_t>(family);
      if (family == kSilFamilyIpv6) {
        std::memcpy(e + 8, r.group.m_address.ipv6.addr, 16);
      } else {
        std::memcpy(e + 8, r.group.m_address.ipv4.addr_b, 4);
      }
      if (r.operation == kMcastJoin) {
        krv::evt::report(EV_QZ_CLIENT_MULTICAST_GROUP_JOIN, kEvtLevelDebug, r.group);
      } else {
        krv::evt::report(EV_QZ_CLIENT_MULTICAST_GROUP_LEAVE, kEvtLevelDebug, r.group);
      }
    }
    krv::evt::report(EV_QZ_CLIENT_MULTICAST_GROUP_MEMBERSHIP_REPORT, kEvtLevelDebug, uint32_t{family}, n);
    if (rpcSendMessage(request, 0) != kStatusSuccess) {
      pktFreeChain(request);
      ++counters().s_groupMembershipReportsErrors;
    } else {
      ++counters().s_groupMembershipReportsSent;
    }
  }
}

void mcastRunQuery() {
  McastState* s = state();
  if (s == nullptr) return;
  const uint32_t now = getTickCountMs();
  std::vector<McastGroupRecord> leaves4, leaves6;
  s->groups.forEach([&](GroupTable::Entry& e) {
    if (now - e.value.lastTick > kMcastGroupTimeoutMs) {
      const uint16_t family = silFamily(e.value.group);
      krv::evt::report(EV_QZ_CLIENT_MULTICAST_GROUP_TIMEOUT, kEvtLevelDebug, e.value.group);
      (family == kSilFamilyIpv6 ? leaves6 : leaves4).push_back({kMcastLeave, family, e.value.group});
      s->groups.removeEntry(&e);
    }
    return true;
  });
  if (!leaves4.empty()) mcastSendRecords(leaves4, kSilFamilyIpv4);
  if (!leaves6.empty()) mcastSendRecords(leaves6, kSilFamilyIpv6);
  SilAddress v4{};
  if (vpnGetVirtualAddress(kSilFamilyIpv4, &v4, 0) == kStatusSuccess) {
    submit(mcastBuildIgmpQuery(v4, nextIdentification()));
  }
  submit(mcastBuildMldQuery());
  armTimer(*s, active() ? kMcastQueryActiveMs : kMcastQueryIdleMs);
}

void mcastStartQueryTimerNow() {
  McastState* s = state();
  if (s == nullptr || !enabled()) return;
  {
    std::lock_guard<std::mutex> g(s->timerMu);
    s->timerRunning = true;
  }
  armTimer(*s, active() ? kMcastQueryActiveMs : kMcastQueryIdleMs);
}

void mcastStopQueryTimerNow() {
  McastState* s = state();
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> g(s->timerMu);
    s->timerRunning = false;
    if (s->timerId != 0) cancelDelayedCallback(s->timerId);
    s->timerId = 0;
  }
  s->groups.forEach([s](GroupTable::Entry& e) {
    s->groups.removeEntry(&e);
    return true;
  });
}

std::vector<uint8_t> mcastBuildIgmpQuery(const SilAddress& source, uint16_t identification) {
  std::vector<uint8_t> p(36, 0);
  p[0] = 0x46;
  p[3] = 36;
  p[4] = static_cast<uint8_t>(identification >> 8);
  p[5] = static_cast<uint8_t>(identification);
  p[8] = 64;
  p[9] = 2;
  std::memcpy(&p[12], source.m_address.ipv4.addr_b, 4);
  p[16] = 224;
  p[19] = 1;
  p[20] = 0x94;
  p[21] = 0x04;
  const uint16_t header = ipv4HeaderChecksum(p.data());
  std::memcpy(&p[10], &header, 2);
  uint8_t* igmp = &p[24];
  igmp[0] = 0x11;
  igmp[1] = 1;
  igmp[8] = 2;
  igmp[9] = 60;
  const uint16_t sum = icmpv4Checksum(p.data(), igmp);
  std::memcpy(igmp + 2, &sum, 2);
  return p;
}

std::vector<uint8_t> mcastBuildMldQuery() {
  std::vector<uint8_t> p(76, 0);
  p[0] = 0x60;
  p[5] = 36;
  p[6] = 0;  // hop-by-hop
  p[7] = 1;
  p[8] = 0xFE;
  p[9] = 0x80;
  p[23] = 1;
  p[24] = 0xFF;
  p[25] = 0x02;
  p[39] = 1;
  uint8_t* hbh = &p[40];
  hbh[0] = 58;
  hbh[2] = 5;
  hbh[3] = 2;
  hbh[6] = 1;
  uint8_t* mld = &p[48];
  mld[0] = 130;
  mld[4] = 0;
  mld[5] = 100;
  mld[24] = 2;
  mld[25] = 125;
  const uint16_t sum = icmpv6Checksum(p.data(), mld, 28);
  std::memcpy(mld + 2, &sum, 2);
  return p;
}

void setMcastPacketSubmit(McastPacketSubmit submit) { g_submit.store(submit); }

std::vector<SilSockAddress> mcastJoinedGroups() {
  std::vector<SilSockAddress> out;
  if (McastState* s = state()) {
    s->groups.forEach([&](GroupTable::Entry& e) {
      out.push_back(e.value.group);
      return true;
    });
  }
  return out;
}

bool mcastQueryTimerArmed() {
  McastState* s = state();
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> g(s->timerMu);
  return s->timerId != 0;
}
