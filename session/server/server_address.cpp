#include "session/server/server_address.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_snapshot.h"
#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/session_connection_query.h"
#include "session/server/server_events.h"
#include "session/settings/pushed_settings.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/timer.h"
#include "eventlog/event_record.h"
#include "base/ip/address_text.h"
#include "services/hvx/hvx_services.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "sil/dns/dns_query.h"
#include "config/config_store.h"
#include "config/named_settings.h"

namespace {

namespace ev = krv::serverev;
using krv::ConfigScope;

constexpr uint32_t kReasonSessionRestart = 50;
constexpr uint32_t kNotifyServerChanged = 12;
constexpr uint32_t kNotifyStatusChange = 4;
constexpr uint64_t kProbeBit = 1ull << 32;

struct LookupState {
  std::atomic<uint32_t> generation{0};
  TimerHandle timer = 0;
  std::mutex probeLock;  // the probe answer is written on the DNS queue
  bool probeAnswered = false;
  SilSockAddress probe{};
  bool firstAnswer = false;
  bool retry = false;
  bool retryMode = false;
  std::string deferred;
  bool deferredSet = false;
  std::string previousName;
};

LookupState& lookup() {
  static LookupState s;
  return s;
}

ServerAddressHooks& serverHooks() {
  static ServerAddressHooks h;
  return h;
}

bool sameAddress(const SilSockAddress& a, const SilSockAddress& b) {
  const uint16_t family = a.m_address.ipv4.addr_family;
  if (family != b.m_address.ipv4.addr_family || a.m_address.ipv4.port != b.m_address.ipv4.port) return false;
  if (family == kSilFamilyIpv4) return a.m_address.ipv4.addr == b.m_address.ipv4.addr;
  if (family == kSilFamilyIpv6)
    return std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0 &&
           a.m_address.ipv6.scope_id == b.m_address.ipv6.scope_id;
  return family == kSilFamilyNone;
}

bool isZeroAddress(const SilSockAddress& a) {
  const uint16_t family = a.m_address.ipv4.addr_family;
  if (family == kSilFamilyIpv4) return a.m_address.ipv4.addr == 0;
  if (family == kSilFamilyIpv6) {
    static const uint8_t zero[16] = {};
    return std::memcmp(a.m_address.ipv6.addr, zero, 16) == 0;
  }
  return true;
}

std::string addressText(const SilSockAddress& a) {
  SecureString s;
  if (failed(silSockAddressFormat(&a, &s, 0))) return {};
  return s.c_str();
}

std::string probeHostName() {
  SecureString name;
  if (succeeded(krv::configGetUtf8String(name, "DnsProbeHostName", nullptr, ConfigScope::Global)) && !name.empty())
    return name.c_str();
  return kDefaultProbeHostName;
}

// The cache lives under the server's name; a name that could reach another
// key path is not cached.
bool cacheKey(const char* name, std::string* key) {
  if (!name || !*name || std::strchr(name, '\\')) return false;
  *key = std::string("ServerLookup\\") + name;
  return true;
}

void storeCachedLookup(const SessionServerRecord& r) {
  std::string key;
  if (!cacheKey(r.name, &key)) return;
  std::string text;
  for (uint32_t i = 0; i < r.addressCount; ++i) {
    const std::string a = addressText(r.addresses[i]);
    if (a.empty()) continue;
    if (!text.empty()) text += ';';
    text += a;
  }
  krv::configSetUtf8String(text.c_str(), static_cast<uint32_t>(text.size()), "GwsDnsLookup", key.c_str(),
                           ConfigScope::ProfileState);
}

// Reads the cached list into the record; the first entry becomes the server address.
void loadCachedLookup(SessionServerRecord& r) {
  std::string key;
  if (!cacheKey(r.name, &key)) return;
  SecureString text;
  if (failed(krv::configGetUtf8String(text, "GwsDnsLookup", key.c_str(), ConfigScope::ProfileState))) return;
  uint32_t n = 0;
  std::string all = text.c_str();
  size_t start = 0;
  while (start <= all.size() && n < kServerMaxAddresses) {
    const size_t end = std::min(all.find(';', start), all.size());
    SilSockAddress a{};
    if (end > start && succeeded(silSockAddressParseText(all.data() + start, end - start, &a, 0)))
      r.addresses[n++] = a;
    start = end + 1;
  }
  r.addressCount = n;
  if (n > 0) r.serverAddress = r.addresses[0];
}

// Deferred-address step.
void deferAddress(const std::string& text) {
  LookupState& l = lookup();
  const uint32_t state = serverHooks().currentDeviceState ? serverHooks().currentDeviceState() : 0;
  if (state == 3 || state == 4) {
    l.deferred = text.substr(0, kServerNameChars);
    l.deferredSet = true;
    return;
  }
  l.deferredSet = false;
  sessionApplyPushedSettings();
}

uint32_t lookupTimerFired(void* context, void*, uint64_t);

void armLookupTimer(bool retryMode) {
  LookupState& l = lookup();
  l.retryMode = retryMode;
  tmrSchedule(&l.timer, lookupTimerFired, &l, nullptr, kLookupTimeoutMs, kTimerReschedule);
}

void cancelLookupTimer() {
  LookupState& l = lookup();
  tmrCancel(&l.timer, lookupTimerFired, &l);
  l.timer = 0;
}

bool currentConnected() {
  return serverHooks().currentDeviceState && serverHooks().currentDeviceState() == 3;
}

struct AddressUpdate {
  SilSockAddress server;
  SilSockAddress local;
  uint32_t state;
};

void addressUpdateWork(uint64_t work, uint64_t, uint32_t) {
  auto* u = reinterpret_cast<AddressUpdate*>(static_cast<uintptr_t>(work));
  SessionServerRecord& r = sessionServerRecord();
  if (u->state != kLookupStateName) deferAddress(addressText(u->server));
  r.serverAddress = u->server;
  r.lookupState = u->state;
  if (serverHooks().pidUpdatePeerAddresses) serverHooks().pidUpdatePeerAddresses(r);
  if (serverHooks().devices) {
    for (ClientDevice* d : serverHooks().devices()) {
      if (!d) continue;
      d->serverAddress = r.serverAddress;
      if (d->connectionHandle != 0 && serverHooks().sendPeerAddressUpdate) serverHooks().sendPeerAddressUpdate(d);
    }
  }
  if (serverHooks().refreshInterfaces) serverHooks().refreshInterfaces();
  clientNotify(kNotifyStatusChange, 0, nullptr);
  delete u;
}

struct LookupSuccess {
  uint32_t count;
  SilSockAddress addresses[kServerMaxAddresses];
};

void lookupSuccessWork(uint64_t work, uint64_t, uint32_t) {
  auto* s = reinterpret_cast<LookupSuccess*>(static_cast<uintptr_t>(work));
  LookupState& l = lookup();
  SessionServerRecord& r = sessionServerRecord();
  if (l.firstAnswer || !sameAddress(s->addresses[0], r.serverAddress)) {
    r.serverAddress = s->addresses[0];
    l.firstAnswer = false;
    r.addressCount = std::min<uint32_t>(s->count, kServerMaxAddresses);
    std::memcpy(r.addresses, s->addresses, sizeof(SilSockAddress) * r.addressCount);
    storeCachedLookup(r);
    sessionPostAddressUpdate(r.serverAddress, SilSockAddress{}, kLookupStateName);
  }
  delete s;
  cancelLookupTimer();
  l.generation.fetch_add(1);
  if (l.retry && !currentConnected()) {
    armLookupTimer(true);
  } else if (currentConnected()) {
    l.retry = false;
  }
}

void lookupTimerWork(uint64_t, uint64_t, uint32_t) {
  LookupState& l = lookup();
  cancelLookupTimer();
  l.generation.fetch_add(1);
  if (l.retryMode) {
    if (!l.retry) return;
    if (currentConnected()) {
      l.retry = false;
      return;
    }
    sessionStartNameLookup(false);
    return;
  }
  SessionServerRecord& r = sessionServerRecord();
  loadCachedLookup(r);
  const bool bypass = serverHooks().globalBypass && serverHooks().globalBypass();
  const uint32_t diagnostic = serverHooks().connectDiagnostic ? serverHooks().connectDiagnostic() : 0;
  if (!bypass && (diagnostic == 5 || r.addressCount == 0 || isZeroAddress(r.serverAddress))) {
    sessionStartNameLookup(false);
    return;
  }
  krv::evt::report(ev::EV_ZAN_LOOKUP_FAILED, kEvtLevelInfo, r.name, addressText(r.serverAddress).c_str());
  sessionPostAddressUpdate(r.serverAddress, SilSockAddress{}, kLookupStateName);
}

uint32_t lookupTimerFired(void*, void*, uint64_t) {
  rpcPostCall(lookupTimerWork, 0, 0, 0);
  return 0;
}

}  // namespace

SessionServerRecord& sessionServerRecord() {
  static SessionServerRecord r{};
  return r;
}

void setServerAddressHooks(ServerAddressHooks h) { serverHooks() = std::move(h); }

void serverAddressResetForTesting() {
  cancelLookupTimer();
  LookupState& l = lookup();
  l.generation.fetch_add(1);
  {
    std::lock_guard<std::mutex> g(l.probeLock);
    l.probeAnswered = false;
    l.probe = {};
  }
  l.firstAnswer = l.retry = l.retryMode = l.deferredSet = false;
  l.deferred.clear();
  l.previousName.clear();
  sessionServerRecord() = SessionServerRecord{};
  serverHooks() = ServerAddressHooks{};
}

std::string sessionTrimServerText(const std::string& text) {
  std::string t = text.substr(0, std::min<size_t>(text.size(), kServerNameChars));
  const size_t nul = t.find('\0');
  if (nul != std::string::npos) t.resize(nul);
  size_t b = 0;
  while (b < t.size() && (t[b] == '\t' || t[b] == '\n' || t[b] == ' ')) ++b;
  size_t e = t.size();
  while (e > b && (t[e - 1] == '\t' || t[e - 1] == '\n' || t[e - 1] == ' ')) --e;
  return t.substr(b, e - b);
}

bool sessionParseServerAddress(const std::string& text, SilSockAddress* out) {
  SilSockAddress a{};
  if (text.empty() || failed(silSockAddressParseText(text.data(), text.size(), &a, 0))) return false;
  if (isZeroAddress(a)) return false;
  *out = a;
  return true;
}

void sessionStart(bool force) {
  LookupState& l = lookup();
  SessionServerRecord& r = sessionServerRecord();
  SecureString configured;
  krv::configGetGwsAddress(configured);
  const std::string name = sessionTrimServerText(configured.c_str());
  const std::string previous = r.name;
  std::memset(r.name, 0, sizeof r.name);
  r.serverAddress = SilSockAddress{};
  std::memcpy(r.name, name.data(), std::min<size_t>(name.size(), kServerNameChars));
  SilSockAddress parsed{};
  const bool isAddress = sessionParseServerAddress(name, &parsed);
  if (name == previous && !l.previousName.empty()) {
    if (isAddress) r.serverAddress = parsed;
    else loadCachedLookup(r);
    return;
  }
  l.previousName = name.empty() ? std::string(1, '\0') : name;
  r.addressCount = 0;
  if (isAddress) {
    r.lookupState = kLookupStateAddress;
    r.serverAddress = parsed;
    deferAddress(name);
  } else {
    r.lookupState = kLookupStateName;
    deferAddress(name);
    loadCachedLookup(r);
  }
  if (serverHooks().devices) {
    for (ClientDevice* d : serverHooks().devices()) {
      if (d) d->serverAddress = r.serverAddress;  // every device keeps a copy of the record
    }
  }
  clientNotify(kNotifyServerChanged, 0, nullptr);
  const bool bypass = serverHooks().globalBypass && serverHooks().globalBypass();
  if (!force && !bypass && serverHooks().restartSession) serverHooks().restartSession(kReasonSessionRestart);
}

namespace {

void dnsServiceAnswer(uint32_t status, const char*, SilAddressArray* addresses, void* context) {
  SilSockAddress list[kServerMaxAddresses];
  uint32_t n = 0;
  for (uint32_t i = 0; addresses && i < addresses->count && n < kServerMaxAddresses; ++i)
    list[n++] = toSockAddrRecord(&addresses->entries[i]);
  sessionServerLookupAnswer(reinterpret_cast<uintptr_t>(context), static_cast<Status>(status), list, n);
}

Status startQuery(const std::string& name, uint64_t context) {
  if (serverHooks().startQuery) return serverHooks().startQuery(name, context);
  return sil::dns::DnsQueryContext::start(name.c_str(), 0, dnsServiceAnswer,
                                          reinterpret_cast<void*>(static_cast<uintptr_t>(context)));
}

}  // namespace

void sessionStartNameLookup(bool fresh) {
  LookupState& l = lookup();
  const uint32_t generation = l.generation.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> g(l.probeLock);
    l.probeAnswered = false;
  }
  if (fresh) l.firstAnswer = true;
  const std::string name = sessionServerRecord().name;
  startQuery(probeHostName(), kProbeBit | generation);
  startQuery(name, generation);
  armLookupTimer(false);
}

void sessionStopNameLookup() {
  cancelLookupTimer();
  lookup().generation.fetch_add(1);
}

uint32_t sessionLookupGeneration() { return lookup().generation.load(); }
bool sessionLookupRetrying() { return lookup().retry; }
void sessionSetLookupRetry(bool retry) { lookup().retry = retry; }
std::string sessionDeferredServerAddress() { return lookup().deferredSet ? lookup().deferred : std::string(); }

void sessionServerLookupAnswer(uint64_t context, Status status, const SilSockAddress* addresses, uint32_t count) {
  LookupState& l = lookup();
  const uint32_t generation = static_cast<uint32_t>(context);
  const bool probe = (context & kProbeBit) != 0;
  if (failed(status) || !addresses || count == 0 || generation != l.generation.load()) return;
  if (probe) {
    std::lock_guard<std::mutex> g(l.probeLock);
    l.probeAnswered = true;
    l.probe = addresses[0];
    return;
  }
  const char* name = sessionServerRecord().name;
  {
    std::lock_guard<std::mutex> g(l.probeLock);
    if (l.probeAnswered && sameAddress(l.probe, addresses[0])) {
      krv::evt::report(ev::EV_ZAN_SPOOFED_DNS_ADDRESS, kEvtLevelInfo, name, addressText(addresses[0]).c_str());
      return;
    }
  }
  cancelLookupTimer();
  krv::evt::report(ev::EV_ZAN_LOOKUP_SUCCESS, kEvtLevelInfo, name, addressText(addresses[0]).c_str());
  auto* s = new LookupSuccess{};
  s->count = std::min<uint32_t>(count, kServerMaxAddresses);
  std::memcpy(s->addresses, addresses, sizeof(SilSockAddress) * s->count);
  if (rpcPostCall(lookupSuccessWork, reinterpret_cast<uintptr_t>(s), 0, 0) != kStatusSuccess) delete s;
}

void sessionPostAddressUpdate(const SilSockAddress& server, const SilSockAddress& local, uint32_t state) {
  auto* u = new AddressUpdate{server, local, state};
  if (rpcPostCall(addressUpdateWork, reinterpret_cast<uintptr_t>(u), 0, 0) != kStatusSuccess) delete u;
}

// --- NAT64 ---------------------------------------------------------------------------

namespace {

Status freeNat64Request(void* context, Status) {
  heapFree(context);
  return kStatusSuccess;
}

RequestBlock* nat64Request(uint32_t code, const void* data, uint32_t length) {
  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock) + length, 0));
  if (!block) return nullptr;
  std::memset(block, 0, sizeof(RequestBlock));
  block->requestCode = code;
  block->data = reinterpret_cast<uint8_t*>(block) + sizeof(RequestBlock);
  block->length = length;
  std::memcpy(block->data, data, length);
  block->completion = freeNat64Request;
  block->completionContext = block;
  return block;
}

}  // namespace

Status updateHvxNat64State(const SilSockAddress* prefixAddress, const SilSockAddress* mappedAddress, uint8_t flag) {
  Status result = kStatusSuccess;
  if (!serverHooks().devices) return result;
  for (ClientDevice* d : serverHooks().devices()) {
    if (!d || d->connectionHandle == 0) continue;
    krv::hvx::HvxNat64Parameters p{};
    p.handle = d->connectionHandle;
    p.prefixLength = flag;
    if (prefixAddress) p.localAddress = *prefixAddress;
    if (mappedAddress) p.prefixAddress = *mappedAddress;
    RequestBlock* block = nat64Request(krv::hvx::HVX_REQ_NAT64_SET, &p, sizeof p);
    if (!block || failed(hvxDispatchRequest(block))) {
      if (block) heapFree(block);
      krv::evt::report(ev::EV_ZAN_NO_RESOURCES_TEXT, kEvtLevelWarning, "updateHvxNat64State");
      result = kStatusFail;
    } else {
      result = kStatusSuccess;
    }
  }
  return result;
}

Status clearHvxNat64State() {
  if (!serverHooks().devices) return kStatusSuccess;
  for (ClientDevice* d : serverHooks().devices()) {
    if (!d || d->connectionHandle == 0) continue;
    uint32_t data[3] = {0, 0, d->connectionHandle};
    RequestBlock* block = nat64Request(krv::hvx::HVX_REQ_NAT64_CLEAR, data, sizeof data);
    if (!block || failed(hvxDispatchRequest(block))) {
      if (block) heapFree(block);
      krv::evt::report(ev::EV_ZAN_NO_RESOURCES_TEXT, kEvtLevelWarning, "clearHvxNat64State");
    }
  }
  return kStatusSuccess;
}

// --- peer addresses ------------------------------------------------------------------

Status clientGetPeerAddressesOf(ClientDevice* current, SilSockAddress* server, SilSockAddress* local,
                                const std::function<Status(SilSockAddress*, SilSockAddress*)>& pidPeerAddresses) {
  if (pidPeerAddresses && succeeded(pidPeerAddresses(server, local))) return kStatusSuccess;
  if (!current) return kStatusNotFound;
  return sessionQueryConnectionAddresses(current, server, local);
}
