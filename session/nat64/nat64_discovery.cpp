#include "session/nat64/nat64_discovery.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <initializer_list>
#include <cstring>
#include <map>
#include <mutex>

#include "session/nat64/nat64_address.h"
#include "session/nat64/nat64_events.h"
#include "net/roam/roam_table.h"
#include "core/timer.h"
#include "eventlog/event_record.h"

namespace {

namespace ev = krv::nat64ev;

struct Nat64Query {
  SilSockAddress localAddress{};
  SilSockAddress serverAddress{};
  uint32_t created = 0;
  uint32_t lastSend = 0;
  uint32_t tries = 0;
  uint16_t id = 0;
  bool opened = false;
  bool done = false;
};

struct Nat64Discovery {
  std::map<uint64_t, Nat64Query> queries;
  TimerHandle timer = 0;
  bool timerArmed = false;
};

struct Nat64Unit {
  std::mutex lock;
  Nat64Discovery* current = nullptr;
  Nat64Hooks hooks;
  std::atomic<uint64_t> nextKey{1};
  std::atomic<uint16_t> nextId{0x4E36};
  RoamChangeCallback* interfaceCallback = nullptr;
};

Nat64Unit& unit() {
  static Nat64Unit u;
  return u;
}

uint32_t now() { return unit().hooks.nowMs ? unit().hooks.nowMs() : 0; }

SilSockAddress wellKnown(uint8_t last) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  const uint8_t b[4] = {192, 0, 0, last};
  std::memcpy(a.m_address.ipv4.addr_b, b, 4);
  return a;
}

bool usableLocal(const SilSockAddress& a) {
  if (a.m_address.ipv6.addr_family != kSilFamilyIpv6) return false;
  const uint8_t* b = a.m_address.ipv6.addr;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff && b[1] == 0x02) return false;            // ff02::/16
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, loopback, 16) != 0;
}

bool usableAdapter(const Nat64Adapter& a) {
  return !a.addresses.empty() && (a.flags & (kNat64AdapterLoopback | kNat64AdapterTunnel)) == 0;
}

bool isUnspecified(const SilSockAddress& a) {
  static const uint8_t zero[16] = {};
  return a.m_address.ipv6.addr_family == kSilFamilyIpv6 && std::memcmp(a.m_address.ipv6.addr, zero, 16) == 0;
}

bool sameIpAndPort(const SilSockAddress& a, const SilSockAddress& b) {
  return sockAddressIpEqual(&a, &b) && a.m_address.ipv6.port == b.m_address.ipv6.port;
}

uint32_t tickFired(void* context, void*, uint64_t);

void armTick(Nat64Discovery* d) {
  d->timerArmed = succeeded(tmrSchedule(&d->timer, tickFired, d, nullptr, kNat64TickMs, kTimerReschedule));
}

void cancelTick(Nat64Discovery* d) {
  tmrCancel(&d->timer, tickFired, d);
  d->timer = 0;
  d->timerArmed = false;
}

// Under the lock: sends the query again.
void sendQuery(uint64_t key, Nat64Query& q) {
  ++q.tries;
  q.id = unit().nextId.fetch_add(1);
  krv::evt::report(ev::EV_ZAN_NAT64_DNS_QUERY, kEvtLevelDebug, q.tries, q.localAddress, q.serverAddress,
                   kNat64QueryName);
  const std::vector<uint8_t> query = nat64BuildQuery(q.id);
  Nat64Transport* t = unit().hooks.transport;
  const Status s = t ? t->send(key, q.serverAddress, query.data(), query.size()) : kStatusNotInitialized;
  if (succeeded(s)) {
    q.lastSend = now();
  } else {
    krv::evt::report(ev::EV_ZAN_NAT64_DNS_QUERY_FAILED, kEvtLevelDebug, q.tries, q.localAddress, q.serverAddress,
                     kNat64QueryName, s);
  }
}

// Under the lock: takes every query out of the table; the caller closes
// their sockets after releasing the lock.
std::vector<uint64_t> takeAll(Nat64Discovery* d) {
  std::vector<uint64_t> keys;
  for (const auto& [key, q] : d->queries) keys.push_back(key);
  d->queries.clear();
  return keys;
}

void closeAll(const std::vector<uint64_t>& keys) {
  if (Nat64Transport* t = unit().hooks.transport) {
    for (uint64_t k : keys) t->close(k);
  }
}

// Under the lock: begins discovery on the object.
std::vector<uint64_t> beginDiscovery(Nat64Discovery* d) {
  std::vector<uint64_t> failedKeys;
  std::vector<Nat64Adapter> adapters;
  if (!unit().hooks.adapters || failed(unit().hooks.adapters(&adapters))) {
    krv::evt::report(ev::EV_ZAN_NAT64_NO_NETWORKS, kEvtLevelDebug);
    return failedKeys;
  }
  size_t created = 0;
  Nat64Transport* t = unit().hooks.transport;
  for (const Nat64Adapter& a : adapters) {
    if (!usableAdapter(a)) continue;
    for (const SilSockAddress& address : a.addresses) {
      if (!usableLocal(address)) continue;
      SilSockAddress local = address;
      local.m_address.ipv6.port = 0;
      for (const SilSockAddress& dns : a.dnsServers) {
        if (dns.m_address.ipv6.addr_family != kSilFamilyIpv6) continue;
        Nat64Query q;
        q.localAddress = local;
        q.serverAddress = dns;
        q.serverAddress.m_address.ipv6.port = 53 << 8;  // network order
        const uint64_t key = unit().nextKey.fetch_add(1);
        SilSockAddress bound{};
        if (!t || failed(t->open(local, key, &bound))) {
          if (t) failedKeys.push_back(key);
          krv::evt::report(ev::EV_ZAN_NAT64_SOCKET_OPEN_FAILED, kEvtLevelDebug, q.localAddress, q.serverAddress);
          continue;
        }
        // The bound address is the query's key in the table: one per socket.
        bool duplicate = false;
        for (const auto& [k, other] : d->queries) duplicate |= std::memcmp(&other.localAddress, &bound, sizeof bound) == 0;
        if (duplicate) {
          failedKeys.push_back(key);
          continue;
        }
        q.localAddress = bound;
        q.opened = true;
        q.created = now();
        auto& stored = d->queries.emplace(key, q).first->second;
        ++created;
        sendQuery(key, stored);
      }
    }
  }
  if (created == 0) krv::evt::report(ev::EV_ZAN_NAT64_NO_NETWORKS, kEvtLevelDebug);
  armTick(d);
  return failedKeys;
}

uint32_t tickFired(void* context, void*, uint64_t) {
  Nat64Unit& u = unit();
  std::vector<uint64_t> closing;
  {
    std::lock_guard<std::mutex> g(u.lock);
    auto* d = static_cast<Nat64Discovery*>(context);
    if (d != u.current) return 0;
    d->timerArmed = false;
    d->timer = 0;
    const uint32_t t = now();
    for (auto it = d->queries.begin(); it != d->queries.end();) {
      Nat64Query& q = it->second;
      if (q.done) {
        closing.push_back(it->first);
        it = d->queries.erase(it);
        continue;
      }
      if (q.lastSend != 0 && t - q.lastSend < kNat64RetryGapMs) {
        ++it;
        continue;
      }
      if (q.tries >= kNat64MaxTries) {
        krv::evt::report(ev::EV_ZAN_NAT64_DNS_QUERY_RETRY_LIMIT, kEvtLevelDebug, q.localAddress);
        closing.push_back(it->first);
        it = d->queries.erase(it);
        continue;
      }
      sendQuery(it->first, q);
      ++it;
    }
    if (!d->queries.empty()) armTick(d);
  }
  closeAll(closing);
  return 0;
}

// The DNS name at the offset, lower-cased and dot-joined; false when it does
// not decode within the message (pointers only backwards, at most 16).
bool readName(const uint8_t* m, size_t length, size_t* offset, std::string* name) {
  size_t at = *offset;
  size_t end = 0;
  int jumps = 0;
  name->clear();
  for (;;) {
    if (at >= length) return false;
    const uint8_t n = m[at];
    if ((n & 0xC0) == 0xC0) {
      if (at + 1 >= length || ++jumps > 16) return false;
      const size_t target = (size_t{n & 0x3Fu} << 8) | m[at + 1];
      if (target >= at) return false;
      if (end == 0) end = at + 2;
      at = target;
      continue;
    }
    if (n & 0xC0) return false;
    if (n == 0) {
      if (end == 0) end = at + 1;
      break;
    }
    if (at + 1 + n > length) return false;
    if (!name->empty()) *name += '.';
    for (size_t i = 0; i < n; ++i) *name += static_cast<char>(std::tolower(m[at + 1 + i]));
    at += 1 + n;
  }
  *offset = end;
  return true;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

void setNat64Hooks(Nat64Hooks hooks) {
  std::lock_guard<std::mutex> g(unit().lock);
  unit().hooks = std::move(hooks);
}

std::vector<uint8_t> nat64BuildQuery(uint16_t id) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"ipv4only", "arpa"}) {
    q.push_back(static_cast<uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, 28, 0, 1});
  return q;
}

Nat64AnswerKind nat64ParseAnswer(const uint8_t* m, size_t length, uint16_t id, std::vector<SilSockAddress>* out) {
  if (!m || length < 12 || be16(m) != id) return Nat64AnswerKind::kNotAnswer;
  const uint16_t flags = be16(m + 2);
  if ((flags & 0x8000) == 0 || be16(m + 4) != 1) return Nat64AnswerKind::kNotAnswer;
  size_t at = 12;
  std::string qname;
  if (!readName(m, length, &at, &qname) || at + 4 > length) return Nat64AnswerKind::kNotAnswer;
  if (qname != kNat64QueryName || be16(m + at) != 28 || be16(m + at + 2) != 1) return Nat64AnswerKind::kNotAnswer;
  at += 4;
  if (((flags >> 11) & 0xF) != 0 || (flags & 0xF) != 0) return Nat64AnswerKind::kFailed;
  const uint16_t answers = be16(m + 6);
  for (uint16_t i = 0; i < answers; ++i) {
    std::string owner;
    if (!readName(m, length, &at, &owner) || at + 10 > length) break;
    const uint16_t type = be16(m + at);
    const uint16_t dataLength = be16(m + at + 8);
    at += 10;
    if (dataLength > length - at) break;
    SilSockAddress a{};
    if (type == 28 && dataLength == 16) {
      a.m_address.ipv6.addr_family = kSilFamilyIpv6;
      std::memcpy(a.m_address.ipv6.addr, m + at, 16);
      out->push_back(a);
    } else if (type == 1 && dataLength == 4) {
      a.m_address.ipv4.addr_family = kSilFamilyIpv4;
      std::memcpy(a.m_address.ipv4.addr_b, m + at, 4);
      out->push_back(a);
    }
    at += dataLength;
  }
  return Nat64AnswerKind::kAnswer;
}

static void nat64InterfaceCallback(uint32_t, void*, RoamChangeCallback*) { nat64InterfaceChanged(); }

Status nat64Start() {
  krv::evt::report(ev::EV_ZAN_NAT64_INIT, kEvtLevelDebug);
  {
    std::lock_guard<std::mutex> g(unit().lock);
    if (!unit().current) unit().current = new Nat64Discovery;
  }
  if (!unit().interfaceCallback) roamRegisterChangeCallback(nat64InterfaceCallback, nullptr, &unit().interfaceCallback);
  return kStatusSuccess;
}

void nat64Stop() {
  if (unit().interfaceCallback) roamUnregisterChangeCallback(unit().interfaceCallback);
  unit().interfaceCallback = nullptr;
  Nat64Discovery* d;
  std::vector<uint64_t> keys;
  {
    std::lock_guard<std::mutex> g(unit().lock);
    d = unit().current;
    unit().current = nullptr;
    if (d) {
      cancelTick(d);
      keys = takeAll(d);
    }
  }
  closeAll(keys);
  delete d;
  krv::evt::report(ev::EV_ZAN_NAT64_DEINIT, kEvtLevelDebug);
}

Status nat64Restart() {
  std::vector<uint64_t> keys;
  std::function<void()> clear;
  {
    std::lock_guard<std::mutex> g(unit().lock);
    Nat64Discovery* d = unit().current;
    if (!d) return kStatusNoMemory;
    keys = takeAll(d);
    cancelTick(d);
    clear = unit().hooks.clearState;
  }
  closeAll(keys);
  if (clear) clear();
  std::vector<uint64_t> failedKeys;
  {
    std::lock_guard<std::mutex> g(unit().lock);
    if (Nat64Discovery* d = unit().current) failedKeys = beginDiscovery(d);
  }
  closeAll(failedKeys);
  return kStatusSuccess;
}

void nat64InterfaceChanged() {
  krv::evt::report(ev::EV_ZAN_NAT64_IFACE_CHANGE, kEvtLevelDebug);
  nat64Restart();
}

void nat64Received(uint64_t key, const SilSockAddress& source, const uint8_t* bytes, size_t length) {
  Nat64Query q;
  Nat64Hooks hooks;
  {
    std::lock_guard<std::mutex> g(unit().lock);
    Nat64Discovery* d = unit().current;
    if (!d) return;
    auto it = d->queries.find(key);
    if (it == d->queries.end() || it->second.done) return;
    q = it->second;
    hooks = unit().hooks;
  }
  if (!sameIpAndPort(source, q.serverAddress)) {
    krv::evt::report(ev::EV_ZAN_NAT64_ANSWER_IGNORED, kEvtLevelDebug, source);
    return;
  }
  std::vector<SilSockAddress> answers;
  const Nat64AnswerKind kind = nat64ParseAnswer(bytes, length, q.id, &answers);
  if (kind == Nat64AnswerKind::kNotAnswer) {
    krv::evt::report(ev::EV_ZAN_NAT64_ANSWER_IGNORED, kEvtLevelDebug, source);
    return;
  }
  if (kind == Nat64AnswerKind::kAnswer) {
    for (const SilSockAddress& answer : answers) {
      uint32_t prefixLength = 0;
      if (!nat64MatchWellKnown(answer, wellKnown(170), &prefixLength) &&
          !nat64MatchWellKnown(answer, wellKnown(171), &prefixLength)) {
        krv::evt::report(ev::EV_ZAN_NAT64_INACTIVE_DNS_RESPONSE_RECEIVED, kEvtLevelDebug, q.localAddress, answer);
        continue;
      }
      krv::evt::report(ev::EV_ZAN_NAT64_DNS_RESPONSE_RECEIVED, kEvtLevelDebug, q.localAddress, answer, prefixLength);
      SilSockAddress prefix = answer;
      prefix.m_address.ipv6.port = 0;
      std::vector<Nat64Adapter> adapters;
      if (!hooks.adapters || failed(hooks.adapters(&adapters)) || !hooks.announce) continue;
      const bool everywhere = isUnspecified(q.localAddress);
      for (const Nat64Adapter& a : adapters) {
        if (!usableAdapter(a)) continue;
        bool holds = everywhere;
        for (const SilSockAddress& address : a.addresses) holds |= sockAddressIpEqual(&address, &q.localAddress);
        if (!holds) continue;
        for (SilSockAddress address : a.addresses) {
          if (everywhere && address.m_address.ipv6.addr_family != kSilFamilyIpv6) continue;
          address.m_address.ipv6.port = 0;
          hooks.announce(&address, &prefix, static_cast<uint8_t>(prefixLength));
        }
        if (!everywhere) break;
      }
    }
  }
  std::lock_guard<std::mutex> g(unit().lock);
  if (Nat64Discovery* d = unit().current) {
    auto it = d->queries.find(key);
    if (it != d->queries.end()) it->second.done = true;
  }
}

void nat64Tick() {
  Nat64Discovery* d;
  {
    std::lock_guard<std::mutex> g(unit().lock);
    d = unit().current;
    if (!d) return;
  }
  tickFired(d, nullptr, 0);
}

size_t nat64QueryCount() {
  std::lock_guard<std::mutex> g(unit().lock);
  return unit().current ? unit().current->queries.size() : 0;
}

bool nat64TickTimerArmed() {
  std::lock_guard<std::mutex> g(unit().lock);
  return unit().current && unit().current->timerArmed;
}
