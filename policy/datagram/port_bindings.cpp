#include "policy/datagram/port_bindings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "policy/datagram/datagram_events.h"
#include "policy/datagram/datagram_policy.h"
#include "policy/eval/service_params.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "core/heap.h"
#include "core/platform_core.h"
#include "eventlog/event_record.h"
#include "base/ip/address_text.h"

namespace krv::policy {


namespace {

// --- the binding table ---------------------------------------------------------------------------

// u16 local port in host order (0 unless the family is 2 or 23), then the family.
struct PortKey {
  uint16_t port;
  uint16_t family;
};
static_assert(sizeof(PortKey) == 4);

struct PortKeyTraits {
  static uint32_t hash(const PortKey& k) { return vpn::proxy::fnv1a32(&k, sizeof k); }
  static uint32_t number(const PortKey& k) {
    uint8_t b[4];
    std::memcpy(b, &k, 4);
    return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  }
  static int compare(const PortKey& a, const PortKey& b) {
    const uint32_t x = number(a), y = number(b);
    return (x > y) - (x < y);
  }
  static bool equal(const PortKey& a, const PortKey& b) { return std::memcmp(&a, &b, 4) == 0; }
  static void onRemove(const PortKey&, PortBinding&) {}
};

using BindingTable = vpn::proxy::HashTable<PortKey, PortBinding, 256, PortKeyTraits>;

PortKey portKey(const SilSockAddress& endpoint) {
  PortKey k{};
  k.family = silFamily(endpoint);
  if (silIsIpFamily(k.family)) k.port = ntohs(endpoint.m_address.ipv4.port);
  return k;
}

// --- the browser set ----------------------------------------------------------------------------

constexpr uint32_t kBrowserNameUnits = 260;

struct BrowserNameKey {
  uint64_t byteLength;  // 2 x units; 0: a name that cannot be stored
  char16_t name[kBrowserNameUnits];
};

// a to z and 0xE0 to 0xFE move down by 0x20.
char16_t upperUnit(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE)) return static_cast<char16_t>(c - 0x20);
  return c;
}

void buildBrowserKey(BrowserNameKey* key, const char16_t* text, uint32_t units) {
  key->byteLength = 0;
  key->name[0] = 0;
  if (units > kBrowserNameUnits - 1) return;
  for (uint32_t i = 0; i < units; ++i) key->name[i] = upperUnit(text[i]);
  key->name[units] = 0;
  key->byteLength = 2ull * units;
}

struct BrowserKeyTraits {
  static uint32_t hash(const BrowserNameKey& k) {
    if (k.byteLength == 0) return 5;
    uint8_t bytes[2 * kBrowserNameUnits];
    const uint32_t units = static_cast<uint32_t>(k.byteLength / 2);
    for (uint32_t i = 0; i < units; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(k.name[i]);
      bytes[2 * i + 1] = static_cast<uint8_t>(k.name[i] >> 8);
    }
    return vpn::proxy::fnv1a32(bytes, k.byteLength);
  }
  static int compare(const BrowserNameKey& a, const BrowserNameKey& b) {
    const uint64_t n = std::min(a.byteLength, b.byteLength) / 2;
    for (uint64_t i = 0; i < n; ++i) {
      if (a.name[i] != b.name[i]) return a.name[i] < b.name[i] ? -1 : 1;
    }
    return (a.byteLength > b.byteLength) - (a.byteLength < b.byteLength);
  }
  static bool equal(const BrowserNameKey& a, const BrowserNameKey& b) {
    return a.byteLength == b.byteLength && std::memcmp(a.name, b.name, a.byteLength) == 0;
  }
  static void onRemove(const BrowserNameKey&, BrowserNameKey&) {}
};

using BrowserSet = vpn::proxy::HashTable<BrowserNameKey, BrowserNameKey, 16, BrowserKeyTraits>;

// --- process-wide state ---------------------------------------------------------------------------

struct WebGatewaySetsImpl final : WebGatewaySets {
  bool webGatewayIsBrowser(const char16_t* applicationName) override;
  bool webGatewayIsPort(uint16_t netPort) override;
};

struct PortBindingState {
  RtLock portBindingLock;
  BindingTable table;
  BrowserSet browsers;
  RtLock webGatewayPortLock;
  uint16_t* ports = nullptr;  // utility heap, network order
  uint32_t portCount = 0;
  WebGatewaySetsImpl sets;
};

std::atomic<PortBindingState*> g_state{nullptr};
uint32_t g_browserNumber = 0;  // only the settings application changes it
thread_local uint32_t t_bindingLockDepth = 0;

PortBindingState* state() { return g_state.load(std::memory_order_acquire); }

class BindingLock {
 public:
  explicit BindingLock(PortBindingState& s) : s_(s) {
    palLockAcquire(&s_.portBindingLock);
    ++t_bindingLockDepth;
  }
  ~BindingLock() {
    --t_bindingLockDepth;
    palLockRelease(&s_.portBindingLock);
  }
  BindingLock(const BindingLock&) = delete;
  BindingLock& operator=(const BindingLock&) = delete;

 private:
  PortBindingState& s_;
};

bool blocks(uint32_t result) { return result == POLICY_RESULT_BLOCKED || result == POLICY_RESULT_KILL; }
bool allows(uint32_t result) { return result == POLICY_RESULT_ALLOW || result == POLICY_RESULT_ALLOW_N_PASSTHRU; }

// Lock held: cancels the entry's policy; with remove the entry goes, else its id is cleared.
bool unbindLocked(PortBindingState& s, const SilSockAddress& local, bool remove) {
  const PortKey key = portKey(local);
  BindingTable::Entry* e = s.table.find(key);
  if (e == nullptr) return false;
  if (e->value.datagramPolicyId != 0) rpcqzCancelDatagramPolicy(e->value.datagramPolicyId);
  if (remove) {
    s.table.releaseEntry(e);
    s.table.remove(key);
  } else {
    e->value.datagramPolicyId = 0;
    s.table.releaseEntry(e);
  }
  return true;
}

Status addEntryLocked(PortBindingState& s, const SilSockAddress& keyEndpoint, uint64_t appId) {
  unbindLocked(s, keyEndpoint, true);
  PortBinding value{};
  value.appId = appId;
  return s.table.insert(portKey(keyEndpoint), value);
}

SilSockAddress familyAndPort(const SilSockAddress& a, bool withPort) {
  SilSockAddress out{};
  const uint16_t family = silFamily(a);
  if (!silIsIpFamily(family)) return out;
  out.m_address.ipv4.addr_family = family;
  if (withPort) out.m_address.ipv4.port = a.m_address.ipv4.port;
  return out;
}

uint32_t probe(uint32_t pid, const SilSockAddress& local, const SilSockAddress& remote) {
  FlowVerdict verdict{};
  return policyGetFlowVerdict(0, nullptr, pid, 0, 0, &local, &remote, 0, clientVirtualAdapterIndex(), 0, 0, 0,
                              &verdict, nullptr, 0);
}

bool containsPort(const PortBindingState& s, uint16_t port) {
  for (uint32_t i = 0; i < s.portCount; ++i) {
    if (s.ports[i] == port) return true;
  }
  return false;
}

bool WebGatewaySetsImpl::webGatewayIsBrowser(const char16_t* applicationName) {
  PortBindingState* s = state();
  if (s == nullptr || applicationName == nullptr) return false;
  uint32_t units = 0;
  while (applicationName[units] != 0 && units < kBrowserNameUnits) ++units;
  if (units == 0 || units > kBrowserNameUnits - 1) return false;
  auto* key = static_cast<BrowserNameKey*>(heapAlloc(utilityHeap(), sizeof(BrowserNameKey), 0));
  if (key == nullptr) return false;
  buildBrowserKey(key, applicationName, units);
  BrowserSet::Entry* e = s->browsers.find(*key);
  heapFree(key);
  if (e == nullptr) return false;
  s->browsers.releaseEntry(e);
  return true;
}

bool WebGatewaySetsImpl::webGatewayIsPort(uint16_t netPort) {
  PortBindingState* s = state();
  if (s == nullptr) return false;
  RtLockGuard guard(s->webGatewayPortLock);
  return containsPort(*s, netPort);
}

}  // namespace

Status portBindingsStart() {
  if (state() != nullptr) return kStatusSuccess;
  auto* s = new (std::nothrow) PortBindingState();
  if (s == nullptr) return kStatusNoMemory;
  palLockInit(&s->portBindingLock);
  palLockInit(&s->webGatewayPortLock);
  PortBindingState* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, s)) {
    delete s;
    return kStatusSuccess;
  }
  setWebGatewaySets(&s->sets);
  return kStatusSuccess;
}

void portBindingsStop() {
  PortBindingState* s = state();
  if (s == nullptr) return;
  setWebGatewaySets(nullptr);
  g_state.store(nullptr, std::memory_order_release);
  s->table.clear();
  s->browsers.clear();
  heapFree(s->ports);
  delete s;
}

void portPolicyBindUdpFlow(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                           const SilSockAddress* keyEndpoint, const SilSockAddress* remote, uint32_t result,
                           uint32_t defer) {
  PortBindingState* s = state();
  if (s == nullptr || local == nullptr || keyEndpoint == nullptr || remote == nullptr) return;
  BindingLock lock(*s);
  const PortKey key = portKey(*keyEndpoint);
  BindingTable::Entry* e = s->table.find(key);
  if (e == nullptr) {
    addEntryLocked(*s, *keyEndpoint, appId);
    e = s->table.find(key);
    if (e == nullptr) return;
  }
  PortBinding value = e->value;
  const SilSockAddress familyOnly = familyAndPort(*remote, false);
  bool bind = false;
  uint32_t bindResult = result;
  SilSockAddress bindRemote = familyOnly;
  uint32_t inHand = result;
  if (blocks(result)) {
    if (!(value.datagramPolicyId != 0 && value.allowed != 1)) {
      const SilSockAddress probeLocal = familyAndPort(*keyEndpoint, true);
      inHand = probe(pid, probeLocal, familyOnly);
      if (blocks(inHand)) {
        bind = true;
        bindResult = inHand;
      } else {
        const SilSockAddress withPort = familyAndPort(*remote, true);
        inHand = probe(pid, probeLocal, withPort);
        if (blocks(inHand)) {
          bind = true;
          bindResult = inHand;
          bindRemote = withPort;
        }
      }
    }
  } else if (allows(result)) {
    if (value.datagramPolicyId == 0 || value.allowed == 0) bind = true;
  }
  if (allows(inHand) && virtualAdapterUp()) appTableReportProcess(clientCurrentDevice(), appId, true);
  if (!bind) {
    s->table.releaseEntry(e);
    return;
  }
  if (value.datagramPolicyId != 0) {
    unbindLocked(*s, *keyEndpoint, false);
    value.datagramPolicyId = 0;
  }
  value.local = familyAndPort(*keyEndpoint, true);
  value.remote = bindRemote;
  value.allowed = blocks(bindResult) ? 0 : 1;
  PolicyServiceParams params{};
  policyInitServiceParams(&params);
  if (!blocks(bindResult)) {
    policyGetServiceParams(pid, appName, appId, local, remote, 17, 0, 0, &params);
    const uint16_t family = silFamily(*remote);
    if (silIsIpFamily(family) && ntohs(remote->m_address.ipv4.port) == 53 && params.isDefault &&
        params.fecEnableRtqor != 0) {
      params.fecEnableRtqor = 0;
    }
  }
  uint32_t id = 0;
  if (rpcqzPostDatagramPolicyRequest(static_cast<uint32_t>(value.appId), &value.local, &value.remote, 17,
                                     value.allowed, defer, &params, 0, &id) == kStatusSuccess) {
    value.datagramPolicyId = id;
  }
  e->value = value;
  s->table.releaseEntry(e);
}

bool portPolicyReleasePort(const SilSockAddress* local) {
  PortBindingState* s = state();
  if (s == nullptr || local == nullptr) return false;
  BindingLock lock(*s);
  return unbindLocked(*s, *local, true);
}

void portPolicyDropBlock(const SilSockAddress* local) {
  PortBindingState* s = state();
  if (s == nullptr || local == nullptr) return;
  BindingLock lock(*s);
  BindingTable::Entry* e = s->table.find(portKey(*local));
  if (e == nullptr) return;
  const bool blocking = e->value.datagramPolicyId != 0 && e->value.allowed == 0;
  s->table.releaseEntry(e);
  if (blocking) unbindLocked(*s, *local, false);
}

bool portPolicyTableFindCopy(const SilSockAddress* keyEndpoint, PortBinding* out) {
  PortBindingState* s = state();
  if (s == nullptr || keyEndpoint == nullptr) return false;
  BindingTable::Entry* e = s->table.find(portKey(*keyEndpoint));
  if (e == nullptr) return false;
  *out = e->value;
  s->table.releaseEntry(e);
  return true;
}

uint32_t portPolicyTableCount() {
  PortBindingState* s = state();
  return s ? s->table.count() : 0;
}

bool portBindingLockHeldByThisThread() { return t_bindingLockDepth != 0; }

void webGatewayClearBrowsers() {
  PortBindingState* s = state();
  if (s == nullptr) return;
  s->browsers.forEach([s](BrowserSet::Entry& e) {
    s->browsers.removeEntry(&e);
    return true;
  });
}

void webGatewaySetBrowsers(const char16_t* text, uint32_t length) {
  PortBindingState* s = state();
  if (s == nullptr || text == nullptr || length == 0) return;
  auto* key = static_cast<BrowserNameKey*>(heapAlloc(utilityHeap(), sizeof(BrowserNameKey), 0));
  if (key == nullptr) return;
  uint32_t at = 0;
  while (at < length) {
    uint32_t end = at;
    while (end < length && text[end] != u';') ++end;
    buildBrowserKey(key, text + at, end - at);
    if (key->byteLength != 0) {
      krv::evt::report(EV_POLICY_ADD_SWG_BROWSER, kEvtLevelDebug, g_browserNumber++,
                       static_cast<const char16_t*>(key->name));
      s->browsers.insert(*key, *key);  // a name already there stays
    }
    at = end + 1;
  }
  heapFree(key);
}

void webGatewaySetPorts(const char16_t* text) {
  PortBindingState* s = state();
  if (s == nullptr) return;
  SilAddressEntryVector entries;
  if (text != nullptr && text[0] != 0) {
    std::string utf8;
    for (const char16_t* p = text; *p; ++p) utf8.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    if (silParseAddressEntries(utf8.c_str(), utf8.size(), &entries, 0) != kStatusSuccess) entries.count = 0;
  }
  RtLockGuard guard(s->webGatewayPortLock);
  heapFree(s->ports);
  s->ports = nullptr;
  s->portCount = 0;
  if (entries.count == 0) return;
  auto* ports = static_cast<uint16_t*>(heapAlloc(utilityHeap(), entries.count * sizeof(uint16_t), 0));
  if (ports == nullptr) return;
  uint32_t n = 0;
  for (uint64_t i = 0; i < entries.count; ++i) {
    const uint16_t port = entries.elements[i].first.firstPort;
    if (port != 0) ports[n++] = port;
  }
  s->ports = ports;
  s->portCount = n;
}

uint32_t webGatewayBrowserCount() { return g_browserNumber; }

}  // namespace krv::policy
