#include "transport/engine/hvx_server_list.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string_view>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_peer_state.h"
#include "transport/engine/hvx_tester_events.h"
#include "core/clock.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "config/config_store.h"

namespace krv::hvx {

namespace hvx_server_list_detail {

constexpr uint32_t kListOption = 4;  // address-list parse option of the server list
constexpr const char* kSettingsSuffix = "\\Settings";
constexpr const char* kServerListValue = "00001201";    // A_QOR_ZAN_AltServers
constexpr const char* kAliasListValue = "00000801";     // A_QOR_GWS_Alias_Address_List

// The process-wide part of the ring key and the generator of the rest.
struct KeySource {
  std::mutex mu;
  std::minstd_rand generator;
  uint32_t base;
  KeySource() {
    const uint64_t fileTime = static_cast<uint64_t>(processClock().wallNs() / 100);
    generator.seed(static_cast<uint32_t>(fileTime) / 4 + 1);
    const uint32_t first = static_cast<uint32_t>(generator()) & 0xFFFF;
    const uint32_t second = static_cast<uint32_t>(generator()) & 0xFFFF;
    base = first << 16 | second;
  }
  uint32_t draw() {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<uint32_t>(generator());
  }
};
KeySource& keySource() {
  static KeySource s;
  return s;
}

// Bounded searches: the position of `what` in [from, end) of the text, or npos.
size_t findIn(std::string_view text, std::string_view what, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  return text.find(what, from);
}

bool sameSockAddress(const SilSockAddress& a, const SilSockAddress& b) {
  if (silFamily(a) != silFamily(b)) return false;
  if (silFamily(a) == kSilFamilyIpv4) {
    return a.m_address.ipv4.addr == b.m_address.ipv4.addr && a.m_address.ipv4.port == b.m_address.ipv4.port;
  }
  if (silFamily(a) == kSilFamilyIpv6) {
    return std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0 &&
           a.m_address.ipv6.port == b.m_address.ipv6.port &&
           (a.m_address.ipv6.scope_id == 0 || b.m_address.ipv6.scope_id == 0 ||
            a.m_address.ipv6.scope_id == b.m_address.ipv6.scope_id);
  }
  return false;
}

bool holds(const HvxFailoverServer* s, const SilSockAddress& a) {
  for (const auto& e : s->addressList) {
    if (sameSockAddress(e, a)) return true;
  }
  return false;
}

// Ring walks: calls fn for each server from `start` once round.
template <class Fn>
void forEachFrom(HvxFailoverServer* start, Fn fn) {
  if (!start) return;
  HvxFailoverServer* s = start;
  do {
    if (fn(s)) return;
    s = s->next;
  } while (s != start);
}

HvxFailoverServer* lastOf(HvxFailoverServer* head) {
  HvxFailoverServer* s = head;
  while (s->next != head) s = s->next;
  return s;
}

HvxFailoverServer* findHolding(HvxServerRing* ring, const SilSockAddress& a) {
  HvxFailoverServer* found = nullptr;
  forEachFrom(ring->head, [&](HvxFailoverServer* s) { return holds(s, a) ? (found = s, true) : false; });
  return found;
}

void clearLocked(HvxServerRing* ring) {
  if (ring->head) {
    HvxFailoverServer* s = ring->head->next;
    while (s != ring->head) {
      HvxFailoverServer* next = s->next;
      delete s;
      s = next;
    }
    delete ring->head;
  }
  ring->head = nullptr;
  ring->failoverServerCount = 0;
}

// Inserts by key: before the head when smaller (it becomes the head), else
// before the first with a greater key, else at the end.
void insertLocked(HvxServerRing* ring, HvxFailoverServer* server) {
  if (server->isFailover) ++ring->failoverServerCount;
  if (!ring->head) {
    server->next = server;
    ring->head = server;
    return;
  }
  HvxFailoverServer* last = lastOf(ring->head);
  if (server->ringKey < ring->head->ringKey) {
    server->next = ring->head;
    last->next = server;
    ring->head = server;
    return;
  }
  HvxFailoverServer* prev = ring->head;
  while (prev->next != ring->head && prev->next->ringKey <= server->ringKey) prev = prev->next;
  server->next = prev->next;
  prev->next = server;
}

void rotateLocked(HvxServerRing* ring, uint32_t zone) {
  HvxFailoverServer* head = ring->head;
  if (!head) return;
  HvxFailoverServer* s = head;
  // Past the zone's servers at the head, then on to the zone's first server.
  while (s->Zone == zone) {
    s = s->next;
    if (s == head) return;  // only that zone
  }
  HvxFailoverServer* start = s;
  while (s->Zone != zone) {
    s = s->next;
    if (s == start) return;  // no server of the zone
  }
  ring->head = s;
}

void* buildAddressBlock(HvxServerRing* ring, const HvxFailoverServer* s) {
  if (!s || s->addressList.empty()) return nullptr;
  const size_t count = s->addressList.size();
  auto* block = static_cast<uint8_t*>(heapAlloc(utilityHeap(), 4 + count * sizeof(SilSockAddress), 0));
  if (!block) return nullptr;
  const uint32_t n = static_cast<uint32_t>(count);
  std::memcpy(block, &n, 4);
  std::memcpy(block + 4, s->addressList.data(), count * sizeof(SilSockAddress));
  ring->baseAddress = s->addressList.front();
  return block;
}

bool usableFailover(const HvxFailoverServer* s) { return s->isFailover && !s->addressList.empty(); }

// One server element's attributes.
void readAttributes(std::string_view attributes, HvxFailoverServer* s) {
  s->isFailover = attributes.find("FO=1") != std::string_view::npos;
  s->isLoadBalancer = attributes.find("LB=1") != std::string_view::npos;
  const size_t zone = attributes.find("ZN=");
  if (zone != std::string_view::npos) {
    uint32_t value = 0;
    for (size_t i = zone + 3; i < attributes.size() && attributes[i] >= '0' && attributes[i] <= '9'; ++i) {
      value = value * 10 + static_cast<uint32_t>(attributes[i] - '0');
    }
    s->Zone = value;
  }
  const size_t pid = attributes.find("PID=");
  if (pid != std::string_view::npos && attributes.size() - (pid + 4) >= 31) {
    char candidate[32] = {};
    std::memcpy(candidate, attributes.data() + pid + 4, 31);
    // Only an identity the rule accepts may later become part of a key path.
    if (hvxPoolPidUsable(reinterpret_cast<const uint8_t*>(candidate))) std::memcpy(s->pid, candidate, 32);
  }
}

bool readAddresses(std::string_view text, HvxFailoverServer* s) {
  if (text.empty()) return true;
  SilAddressVector parsed;
  if (failed(silAddressParseList(text.data(), text.size(), &parsed, kListOption))) return true;
  try {
    s->addressList.reserve(parsed.count);
    for (uint64_t i = 0; i < parsed.count; ++i) {
      SilSockAddress a{};
      std::memcpy(&a, &parsed.elements[i].sock, sizeof a);
      bool repeated = false;
      for (const auto& e : s->addressList) repeated |= sameSockAddress(e, a);
      if (!repeated) s->addressList.push_back(a);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace hvx_server_list_detail

namespace sl = hvx_server_list_detail;

HvxServerRing* hvxServerRingCreate() {
  auto* ring = new (std::nothrow) HvxServerRing;
  if (!ring) return nullptr;
  rtLockInit(&ring->lock);
  sl::keySource();
  return ring;
}

void hvxServerRingDestroy(HvxServerRing* ring) {
  if (!ring) return;
  sl::clearLocked(ring);
  delete ring;
}

void hvxServerRingClear(HvxServerRing* ring) {
  rtLockAcquire(&ring->lock);
  sl::clearLocked(ring);
  rtLockRelease(&ring->lock);
}

uint32_t hvxServerRingCount(HvxServerRing* ring) {
  uint32_t n = 0;
  rtLockAcquire(&ring->lock);
  sl::forEachFrom(ring->head, [&](HvxFailoverServer*) { return ++n, false; });
  rtLockRelease(&ring->lock);
  return n;
}

std::vector<HvxFailoverServer> hvxServerRingServers(HvxServerRing* ring) {
  std::vector<HvxFailoverServer> out;
  rtLockAcquire(&ring->lock);
  sl::forEachFrom(ring->head, [&](HvxFailoverServer* s) {
    out.push_back(*s);
    out.back().next = nullptr;
    return false;
  });
  rtLockRelease(&ring->lock);
  return out;
}

uint32_t hvxAlsParseServerList(HvxAls* als, const char* text, size_t length) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring || !text) return 0;
  const std::string_view t(text, length);
  size_t at = 0;
  uint32_t added = 0;
  for (;;) {
    const size_t open = sl::findIn(t, "<S ", at);
    if (open == std::string_view::npos) break;
    const size_t close = sl::findIn(t, ">", open + 3);
    if (close == std::string_view::npos) return added;
    const size_t end = sl::findIn(t, "</S>", close + 1);
    if (end == std::string_view::npos) return added;
    const std::string_view attributes = t.substr(open + 3, close - (open + 3));
    const std::string_view body = t.substr(close + 1, end - (close + 1));
    const size_t ipl = body.find("<IPL>");
    const size_t iplEnd = ipl == std::string_view::npos ? ipl : body.find("</IPL>", ipl + 5);
    if (iplEnd == std::string_view::npos) return added;
    std::string_view dns;
    const size_t dn = body.find("<DN>");
    if (dn != std::string_view::npos) {
      const size_t dnEnd = body.find("</DN>", dn + 4);
      if (dnEnd != std::string_view::npos && dnEnd > dn + 4) dns = body.substr(dn + 4, dnEnd - (dn + 4));
    }
    auto* server = new (std::nothrow) HvxFailoverServer;
    if (server) {
      sl::readAttributes(attributes, server);
      server->ringKey = sl::keySource().base ^ ((sl::keySource().draw() & 0xFFFF) | (server->Zone << 16));
      if (!sl::readAddresses(body.substr(ipl + 5, iplEnd - (ipl + 5)), server)) {
        // Out of memory while growing an address array: the servers so far stay, unrotated.
        delete server;
        return added;
      }
      const size_t n = std::min<size_t>(dns.size(), 255);
      if (n) std::memcpy(server->dnsName, dns.data(), n);
      if (server->addressList.empty()) {
        krv::evt::report(EV_HVX_ALS_ADD_SERVER_NO_ADDRESSES, kEvtLevelError, server->Zone);
        delete server;
      } else {
        rtLockAcquire(&ring->lock);
        sl::insertLocked(ring, server);
        rtLockRelease(&ring->lock);
        ++added;
      }
    }
    at = end + 4;
    if (at >= t.size()) break;
  }
  rtLockAcquire(&ring->lock);
  sl::rotateLocked(ring, ring->zone);
  rtLockRelease(&ring->lock);
  return added;
}

void hvxAlsSetServerList(HvxAls* als, const char* text, size_t length, const uint8_t* poolPid, bool save) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring || (length == 0 && ring->redirectInProgress)) return;
  hvxServerRingClear(ring);
  if (!text || length == 0) return;
  if (text[0] == '<') hvxAlsParseServerList(als, text, length);
  if (save) hvxAlsSaveServerList(als, poolPid, text, length);
}

void hvxAlsSaveServerList(HvxAls* als, const uint8_t* poolPid, const char* text, size_t length) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring) return;
  struct Entry {
    SilSockAddress address;
    bool loadBalancer;
  };
  std::vector<Entry> balancers, others;
  rtLockAcquire(&ring->lock);
  sl::forEachFrom(ring->head, [&](HvxFailoverServer* s) {
    for (const auto& a : s->addressList) (s->isLoadBalancer ? balancers : others).push_back({a, s->isLoadBalancer != 0});
    return false;
  });
  rtLockRelease(&ring->lock);
  if (balancers.empty() && others.empty()) return;
  std::reverse(balancers.begin(), balancers.end());
  std::reverse(others.begin(), others.end());
  uint8_t pool[kHvxPoolPidLength] = {};
  if (poolPid && hvxPoolPidUsable(poolPid)) std::memcpy(pool, poolPid, sizeof pool);
  if (pool[0]) {
    // Peers that carried this pool forget it: the list now says who belongs.
    ConfigEnumContext* context = nullptr;
    char name[128];
    std::vector<std::string> names;
    while (succeeded(configEnumSubkey(name, sizeof name, &context, "QOR State", ConfigScope::ProfileState))) {
      if (std::strncmp(name, "Peer-", 5) == 0 && std::strlen(name) < 246) names.emplace_back(name);
    }
    configEnumSubkeyClose(&context);
    for (const std::string& n : names) {
      const std::string key = "QOR State\\" + n;
      uint8_t stored[kHvxPoolPidLength] = {};
      uint32_t size = sizeof stored;
      if (succeeded(configGetBinary(stored, &size, "Pool-Pid", key.c_str(), ConfigScope::ProfileState)) &&
          size == sizeof stored && std::memcmp(stored, pool, sizeof pool) == 0) {
        configDeleteValue("Pool-Pid", key.c_str(), ConfigScope::ProfileState);
      }
    }
  }
  balancers.insert(balancers.end(), others.begin(), others.end());
  for (const Entry& e : balancers) {
    char key[300];
    uint8_t pid[kHvxPoolPidLength] = {};
    if (e.loadBalancer) {
      // Only a load balancer whose pool the store does not know gets the list.
      if (failed(hvxPeerStatePoolPid(&e.address, pid, 0, key, 261))) continue;
      if (pid[0]) continue;
    } else if (failed(hvxPeerStatePoolPid(&e.address, pid, kHvxPeerStateNoPool, key, 261))) {
      continue;
    }
    std::string settings = std::string(key) + sl::kSettingsSuffix;
    configSetBinary(text, static_cast<uint32_t>(length), sl::kServerListValue, settings.c_str(),
                    ConfigScope::ProfileState);
    configDeleteValue(sl::kAliasListValue, settings.c_str(), ConfigScope::ProfileState);
  }
}

void hvxAlsSetZone(HvxAls* als, uint32_t zone) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring) return;
  krv::evt::report(EV_HVX_ALS_SET_ZONE, kEvtLevelInfo, zone);
  rtLockAcquire(&ring->lock);
  ring->zone = zone;
  sl::rotateLocked(ring, zone);
  rtLockRelease(&ring->lock);
}

void* hvxAlsGetServerAddresses(HvxAls* als, const SilSockAddress* address, bool failover) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring || !address) return nullptr;
  rtLockAcquire(&ring->lock);
  HvxFailoverServer* s = sl::findHolding(ring, *address);
  if (s && s->isLoadBalancer && !failover) {
    ring->zone = s->Zone;
    sl::rotateLocked(ring, s->Zone);
    HvxFailoverServer* head = ring->head;
    s = head && head->isLoadBalancer && head->Zone == ring->zone && !head->addressList.empty() ? head : nullptr;
  }
  void* block = sl::buildAddressBlock(ring, s);
  rtLockRelease(&ring->lock);
  return block;
}

void* hvxAlsGetServerAddressesByPid(HvxAls* als, const char* pid) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring || !pid || !pid[0]) return nullptr;
  rtLockAcquire(&ring->lock);
  HvxFailoverServer* found = nullptr;
  sl::forEachFrom(ring->head, [&](HvxFailoverServer* s) {
    return std::strncmp(s->pid, pid, sizeof s->pid) == 0 ? (found = s, true) : false;
  });
  void* block = sl::buildAddressBlock(ring, found);
  rtLockRelease(&ring->lock);
  return block;
}

bool hvxAlsOnlyCurrentFailover(HvxAls* als) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring) return false;
  rtLockAcquire(&ring->lock);
  uint32_t others = 0;
  bool current = false;
  sl::forEachFrom(ring->head, [&](HvxFailoverServer* s) {
    if (!sl::usableFailover(s)) return false;
    if (sl::holds(s, ring->baseAddress)) {
      current = true;
    } else {
      ++others;
    }
    return false;
  });
  rtLockRelease(&ring->lock);
  return current && others == 0;
}

namespace {

// The next failover server after `current` (the ring's lock held); null when none.
HvxFailoverServer* chooseFailoverLocked(HvxServerRing* ring, const SilSockAddress* current, uint32_t attempts) {
  if (!ring->head || ring->failoverServerCount == 0 || attempts >= ring->failoverServerCount) return nullptr;
  HvxFailoverServer* here = current ? sl::findHolding(ring, *current) : nullptr;
  HvxFailoverServer* candidate = nullptr;
  if (attempts < 2 && here) {
    sl::forEachFrom(here->next, [&](HvxFailoverServer* s) {
      if (s == here) return true;
      return sl::usableFailover(s) && s->Zone == here->Zone ? (candidate = s, true) : false;
    });
  }
  if (!candidate) {
    sl::forEachFrom(here ? here : ring->head, [&](HvxFailoverServer* s) {
      return sl::usableFailover(s) && s != here ? (candidate = s, true) : false;
    });
  }
  if (!candidate && here && sl::usableFailover(here)) candidate = here;
  return candidate;
}

}  // namespace

bool hvxAlsChooseFailoverServer(HvxAls* als, const SilSockAddress* current, SilSockAddress* result) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring) return false;
  const bool onlyCurrent = hvxAlsOnlyCurrentFailover(als);
  rtLockAcquire(&ring->lock);
  HvxFailoverServer* candidate =
      ring->failoverDisabled || onlyCurrent ? nullptr : chooseFailoverLocked(ring, current, als->failoverAttempts);
  if (candidate) *result = candidate->addressList.front();
  const uint32_t failoverServers = ring->failoverServerCount;
  const bool disabled = ring->failoverDisabled;
  rtLockRelease(&ring->lock);
  if (!candidate) {
    krv::evt::report(EV_HVX_ALS_FAILOVER_IGNORE, kEvtLevelDebug, uint32_t{disabled}, uint32_t{als->failoverPending},
                     als->failoverAttempts, failoverServers, uint32_t{onlyCurrent}, uint32_t{0});
    return false;
  }
  ++als->failoverAttempts;
  return true;
}

bool hvxAlsFillFailoverTargets(HvxAls* als, HvxConnTestParams* params) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring) return false;
  rtLockAcquire(&ring->lock);
  bool added = false;
  if (ring->head) {
    HvxFailoverServer* base = sl::findHolding(ring, ring->baseAddress);
    HvxFailoverServer* start = base ? base : ring->head;
    const uint32_t zone = start->Zone;
    for (int pass = 0; pass < 2; ++pass) {
      sl::forEachFrom(start, [&](HvxFailoverServer* s) {
        if (s == base || !sl::usableFailover(s) || (s->Zone == zone) != (pass == 0)) return false;
        for (const auto& a : s->addressList) added |= succeeded(hvxConnTestAddDestination(params, &a));
        return false;
      });
    }
  }
  rtLockRelease(&ring->lock);
  return added;
}

void hvxAlsSetRedirectServers(HvxAls* als, const void* listB, const char* pidB, const void* listA,
                              const char* pidA) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring || !ring->redirectInProgress || !listA || !listB || !pidA || !pidB) return;
  auto make = [](const void* list, const char* pid, uint32_t zone) -> HvxFailoverServer* {
    auto* s = new (std::nothrow) HvxFailoverServer;
    if (!s) return nullptr;
    uint32_t count = 0;
    std::memcpy(&count, list, 4);
    const auto* entries = static_cast<const uint8_t*>(list) + 4;
    try {
      for (uint32_t i = 0; i < count; ++i) {
        SilSockAddress a{};
        std::memcpy(&a, entries + i * sizeof(SilSockAddress), sizeof a);
        s->addressList.push_back(a);
      }
    } catch (const std::bad_alloc&) {
      delete s;
      return nullptr;
    }
    s->isFailover = 1;
    s->Zone = s->ringKey = zone;
    std::strncpy(s->pid, pid, sizeof s->pid - 1);
    return s;
  };
  rtLockAcquire(&ring->lock);
  const bool empty = ring->head == nullptr;
  rtLockRelease(&ring->lock);
  if (!empty) return;
  HvxFailoverServer* a = make(listA, pidA, 0);
  HvxFailoverServer* b = make(listB, pidB, 1);
  rtLockAcquire(&ring->lock);
  if (a) sl::insertLocked(ring, a);
  if (b) sl::insertLocked(ring, b);
  ring->zone = 0;
  sl::rotateLocked(ring, 0);
  rtLockRelease(&ring->lock);
}

Status hvxAlsQueryServers(HvxAls* als, void* buffer, uint32_t* size) {
  HvxServerRing* ring = als ? als->ring : nullptr;
  if (!ring) {
    *size = 0;
    return buffer ? kStatusSuccess : kStatusMoreData;
  }
  rtLockAcquire(&ring->lock);
  uint64_t addresses = 0;
  sl::forEachFrom(ring->head, [&](HvxFailoverServer* s) { return addresses += s->addressList.size(), false; });
  const uint64_t needed = addresses * kHvxServerRecordBytes;
  Status status = kStatusSuccess;
  if (!buffer || needed > *size) {
    status = kStatusMoreData;
  } else {
    auto* out = static_cast<uint8_t*>(buffer);
    sl::forEachFrom(ring->head, [&](HvxFailoverServer* s) {
      for (const auto& a : s->addressList) {
        out[0] = s->isFailover;
        out[1] = s->isLoadBalancer;
        std::memcpy(out + 2, s->pid, 32);
        std::memcpy(out + 36, &s->Zone, 4);
        std::memcpy(out + 40, &a, sizeof a);
        std::memcpy(out + 68, s->dnsName, 256);
        out += kHvxServerRecordBytes;
      }
      return false;
    });
  }
  *size = static_cast<uint32_t>(needed);
  rtLockRelease(&ring->lock);
  return status;
}

}  // namespace krv::hvx
