#include "proxy/flow/ip_fragment_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/flow/fragment_key_map.h"
#include "core/heap.h"
#include "core/timer.h"
#include "base/packet/checksum.h"

namespace vpn::proxy {

namespace {

std::atomic<uint32_t> g_ipIdentification{0};

struct FragmentTableGlobals {
  RtLock lock;
  std::shared_ptr<IpFragmentTable> table;
  TimerHandle timer = 0;
  std::weak_ptr<IpFragmentTableImpl> target;
  const IpFragmentTableImpl* owner = nullptr;
};

FragmentTableGlobals& fragmentTableGlobals() {
  static FragmentTableGlobals g;
  return g;
}

uint32_t fragmentExpiryFired(void*, void*, uint64_t) {
  FragmentTableGlobals& g = fragmentTableGlobals();
  std::shared_ptr<IpFragmentTableImpl> table;
  {
    RtLockGuard guard(g.lock);
    table = g.target.lock();
  }
  if (!table) return 0;
  if (table->isStarted()) table->expireEntries();
  return kIpFragmentExpiryTimerMs;
}

// The packet's bytes from its IP header for its IP total length, when the
// packet is IPv4 or IPv6 and all of them are in its buffer.
const uint8_t* storedIpBytes(const PacketInfo& packet, uint32_t* length) {
  const uint16_t type = packet.m_datalink.m_etherType;
  const uint8_t* ip = nullptr;
  if (type == kEtherTypeIpv4) ip = reinterpret_cast<const uint8_t*>(packet.m_network.m_ipv4);
  if (type == kEtherTypeIpv6) ip = reinterpret_cast<const uint8_t*>(packet.m_network.m_ipv6);
  const uint8_t* begin = packet.m_pktBuf.data;
  if (ip == nullptr || begin == nullptr || ip < begin) return nullptr;
  const uint64_t total = packet.m_network.m_totalSize;
  const uint64_t available = packet.m_pktBuf.totalSize - static_cast<uint64_t>(ip - begin);
  if (static_cast<uint64_t>(ip - begin) > packet.m_pktBuf.totalSize || total > available ||
      total < packet.m_network.m_headerSize || total > kIpMaximumLength + 40u) {
    return nullptr;
  }
  *length = static_cast<uint32_t>(total);
  return ip;
}

Status parseStoredPacket(PacketInfo& info, const IpFragment& fragment) {
  return packetParse(info, PacketBuffer{fragment.data, 0, fragment.size}, kIfTypeIp);
}

}  // namespace

// --- stored packets ----------------------------------------------------------------

IpFragment* IpFragment::allocate(uint32_t size) {
  IpFragment* fragment = heapNew<IpFragment>(fastHeap(), 0);
  if (fragment == nullptr) return nullptr;
  fragment->data = static_cast<uint8_t*>(heapAlloc(fastHeap(), size ? size : 1, 0));
  if (fragment->data == nullptr) {
    heapDelete(fragment);
    return nullptr;
  }
  fragment->size = fragment->capacity = size;
  return fragment;
}

IpFragment* IpFragment::create(const uint8_t* bytes, uint32_t size) {
  IpFragment* fragment = allocate(size);
  if (fragment && size) std::memcpy(fragment->data, bytes, size);
  return fragment;
}

void IpFragment::destroy(IpFragment* fragment) {
  if (fragment == nullptr) return;
  heapFree(fragment->data);
  heapDelete(fragment);
}

std::shared_ptr<IpFragment> IpFragment::share(IpFragment* fragment) {
  if (fragment == nullptr) return nullptr;
  try {
    return std::shared_ptr<IpFragment>(fragment, &IpFragment::destroy);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the deleter has run
  }
}

IpFragmentList::~IpFragmentList() {
  while (!list_.empty()) {
    IpFragment::destroy(containerOf<IpFragment, &IpFragment::link>(PAL::DList::removeHead(&list_)));
  }
}

void IpFragmentList::insertHead(IpFragment* fragment) {
  RtLockGuard guard(lock_);
  PAL::DList::insertHead(&list_, &fragment->link);
  count_.fetch_add(1);
}

void IpFragmentList::insertTail(IpFragment* fragment) {
  RtLockGuard guard(lock_);
  PAL::DList::insertTail(&list_, &fragment->link);
  count_.fetch_add(1);
}

IpFragment* IpFragmentList::next(IpFragment* current) {
  RtLockGuard guard(lock_);
  PAL::DListEntry* e = current ? current->link.next : list_.next;
  return e == &list_ ? nullptr : containerOf<IpFragment, &IpFragment::link>(e);
}

// --- entries -------------------------------------------------------------------------

IpFragmentEntry::IpFragmentEntry() : created(flowTick()), fragments(std::make_shared<IpFragmentList>()) {}

uint64_t ipFragmentOutstanding(const IpFragmentTableStats& s) {
  return s.created - s.completed - s.timedOut - s.dropped;
}

uint64_t ipFragmentOutstandingBytes(const IpFragmentTableStats& s) {
  return s.createdBytes - s.completedBytes - s.timedOutBytes - s.droppedBytes;
}

IpFragmentTableImpl::~IpFragmentTableImpl() { stop(); }

IpFragmentTableImpl::Store IpFragmentTableImpl::store(IpFragmentEntry& entry, const PacketInfo& fragment,
                                                       uint32_t* grown) {
  *grown = 0;
  uint32_t total = 0;
  const uint8_t* bytes = storedIpBytes(fragment, &total);
  const uint32_t header = fragment.m_network.m_headerSize;
  if (bytes == nullptr || total <= header) return Store::Bad;
  const bool ipv6 = fragment.m_datalink.m_etherType == kEtherTypeIpv6;
  const uint32_t first = fragment.m_network.m_fragmentOffset;
  const uint32_t end = first + (total - header);

  RtLockGuard guard(entry.lock);
  if (entry.done) return Store::Gone;
  // The joined datagram must stay within an IP length: never wrap it.
  const uint32_t joinedEnd = std::max(entry.payloadEnd, end);
  const uint32_t joinedHeader = first == 0 ? header : entry.firstHeaderBytes ? entry.firstHeaderBytes : 20;
  if (ipv6 ? joinedEnd > kIpMaximumLength : joinedHeader + joinedEnd > kIpMaximumLength) return Store::Refused;
  // Overlapping fragments that each fill a little of a hole are copied
  // whole: a datagram that has stored twice its largest size is abandoned.
  if (entry.totalBytes + total > kIpFragmentDatagramStoreLimit) return Store::Refused;
  if (ipv6) {
    // RFC 5722: overlapping fragments abandon the datagram; an exact
    // duplicate is only dropped.
    for (const auto& [from, to] : entry.ranges) {
      if (from == first && to == end) return Store::Nothing;
      if (first < to && from < end) return Store::Refused;
    }
  }
  IpFragment* copy = IpFragment::create(bytes, total);
  if (copy == nullptr) return Store::NoMemory;
  const Status holes = fragmentUpdateHoles(entry.holes, first, end - 1, fragment.m_network.m_moreFragments);
  if (holes != kStatusSuccess && holes != kStatusIncomplete) {
    IpFragment::destroy(copy);
    return holes == kStatusNotFound ? Store::Nothing : holes == kStatusNoMemory ? Store::NoMemory : Store::Bad;
  }
  try {
    entry.ranges.emplace_back(first, end);
  } catch (const std::bad_alloc&) {
    // The range list only serves the overlap test; the fragment is stored.
  }
  if (first == 0) {
    entry.firstHeaderBytes = header;
    entry.fragments->insertHead(copy);
  } else {
    entry.fragments->insertTail(copy);
  }
  entry.payloadEnd = joinedEnd;
  entry.totalBytes += total;
  *grown = total;
  return holes == kStatusSuccess ? Store::Complete : Store::Incomplete;
}

Status IpFragmentTableImpl::storeStatus(Store result) {
  switch (result) {
    case Store::Complete: return kStatusSuccess;
    case Store::Incomplete: return kStatusIncomplete;
    case Store::Nothing: return kStatusNotFound;
    case Store::NoMemory: return kStatusNoMemory;
    default: return kStatusInvalidArg;
  }
}

uint64_t IpFragmentTableImpl::outstandingBytesNow() const {
  return createdBytes_.value.load() - completedBytes_.value.load() - timedOutBytes_.value.load() -
         droppedBytes_.value.load();
}

void IpFragmentTableImpl::raiseMaximum(std::atomic<uint32_t>& maximum, uint64_t value) {
  const auto low = static_cast<uint32_t>(value);
  uint32_t seen = maximum.load();
  while (low > seen && !maximum.compare_exchange_weak(seen, low)) {
  }
}

// Ends an entry taken out of the table: no fragment is stored into it after.
// Its stored bytes.
uint32_t IpFragmentTableImpl::closeEntry(IpFragmentEntry& entry) {
  RtLockGuard guard(entry.lock);
  entry.done = true;
  return entry.totalBytes;
}

void IpFragmentTableImpl::dropEntry(Table::Entry* node, uint32_t refusedBytes) {
  if (entries_.removeEntry(node)) {
    dropped_.value.fetch_add(1);
    droppedBytes_.value.fetch_add(closeEntry(*node->value));
    fragmentKeyToFlowKeyTable().removeFragmentKey(node->key);
  }
  discarded_.value.fetch_add(1);
  discardedBytes_.value.fetch_add(refusedBytes);
}

Status IpFragmentTableImpl::addFragment(const PacketInfo& fragment) {
  uint32_t total = 0;
  if (storedIpBytes(fragment, &total) == nullptr || total <= fragment.m_network.m_headerSize) return kStatusInvalidArg;
  const FragmentKey key = fragmentKeyForPacket(fragment);
  // A second pass when another thread inserted the datagram's entry first, or
  // when the entry found was ended while this fragment waited for it.
  for (int pass = 0; pass < 3; ++pass) {
    uint32_t grown = 0;
    if (Table::Entry* node = entries_.find(key)) {
      if (static_cast<uint32_t>(outstandingBytesNow()) >= kIpFragmentOutstandingLimit) {
        // Every store counts against the bound, not only a new datagram's.
        entries_.releaseEntry(node);
        discarded_.value.fetch_add(1);
        discardedBytes_.value.fetch_add(total);
        return kStatusNoMemory;
      }
      const Store result = store(*node->value, fragment, &grown);
      if (result == Store::Refused) dropEntry(node, total);
      entries_.releaseEntry(node);
      if (result == Store::Gone) continue;
      createdBytes_.value.fetch_add(grown);
      raiseMaximum(maxOutstandingBytes_, outstandingBytesNow());
      return storeStatus(result);
    }
    if (static_cast<uint32_t>(outstandingBytesNow()) >= kIpFragmentOutstandingLimit) {
      discarded_.value.fetch_add(1);
      discardedBytes_.value.fetch_add(total);
      return kStatusNoMemory;
    }
    std::shared_ptr<IpFragmentEntry> entry;
    try {
      entry = std::make_shared<IpFragmentEntry>();
    } catch (const std::bad_alloc&) {
      return kStatusNoMemory;
    }
    if (failed(fragmentHoleListStart(entry->holes))) return kStatusNoMemory;
    const Store result = store(*entry, fragment, &grown);
    if (result == Store::Refused) {
      discarded_.value.fetch_add(1);
      discardedBytes_.value.fetch_add(total);
    }
    if (result != Store::Complete && result != Store::Incomplete) return storeStatus(result);
    const Status inserted = entries_.insert(key, entry);
    if (inserted == kStatusAlreadyExists) continue;  // store into the other thread's entry
    if (failed(inserted)) return kStatusNoMemory;
    created_.value.fetch_add(1);
    createdBytes_.value.fetch_add(grown);
    raiseMaximum(maxOutstanding_, created_.value.load() - completed_.value.load() - timedOut_.value.load() -
                                      dropped_.value.load());
    raiseMaximum(maxOutstandingBytes_, outstandingBytesNow());
    return storeStatus(result);
  }
  return kStatusNoMemory;
}

void IpFragmentTableImpl::removeEntry(const FragmentKey& key) {
  if (Table::Entry* node = entries_.find(key)) {
    if (entries_.removeEntry(node)) closeEntry(*node->value);
    entries_.releaseEntry(node);
  }
}

std::shared_ptr<IpFragmentList> IpFragmentTableImpl::takeFragments(const FragmentKey& key) {
  Table::Entry* node = entries_.find(key);
  if (node == nullptr) return nullptr;
  std::shared_ptr<IpFragmentList> list;
  if (entries_.removeEntry(node)) {
    const uint32_t bytes = closeEntry(*node->value);
    list = node->value->fragments;
    completed_.value.fetch_add(1);
    completedBytes_.value.fetch_add(bytes);
  }
  entries_.releaseEntry(node);
  return list;
}

IpFragmentTableStats IpFragmentTableImpl::statistics() {
  IpFragmentTableStats s{};
  s.created = created_.value.load();
  s.createdBytes = createdBytes_.value.load();
  s.completed = completed_.value.load();
  s.completedBytes = completedBytes_.value.load();
  s.timedOut = timedOut_.value.load();
  s.timedOutBytes = timedOutBytes_.value.load();
  s.discarded = discarded_.value.load();
  s.discardedBytes = discardedBytes_.value.load();
  s.dropped = dropped_.value.load();
  s.droppedBytes = droppedBytes_.value.load();
  s.maxOutstanding = maxOutstanding_.load();
  s.maxOutstandingBytes = maxOutstandingBytes_.load();
  return s;
}

void IpFragmentTableImpl::expire(bool all) {
  const int64_t now = flowTick();
  entries_.forEach([&](Table::Entry& node) {
    if (!all && node.value->created + kIpFragmentLifetimeMs > now) return true;
    if (entries_.removeEntry(&node)) {
      timedOut_.value.fetch_add(1);
      timedOutBytes_.value.fetch_add(closeEntry(*node.value));
      if (!all) fragmentKeyToFlowKeyTable().removeFragmentKey(node.key);
    }
    return true;
  });
}

void IpFragmentTableImpl::expireEntries() { expire(false); }
void IpFragmentTableImpl::flushEntries() { expire(true); }

Status IpFragmentTableImpl::start() {
  FragmentTableGlobals& g = fragmentTableGlobals();
  RtLockGuard guard(g.lock);
  tmrCancel(&g.timer, fragmentExpiryFired, nullptr);
  tmrInitHandle(&g.timer);
  g.target = weak_from_this();
  g.owner = this;
  const Status s = tmrSchedule(&g.timer, fragmentExpiryFired, nullptr, nullptr, kIpFragmentExpiryTimerMs, kTimerReschedule);
  started_.store(succeeded(s) ? 1 : 0);
  if (failed(s)) {
    g.target.reset();
    g.owner = nullptr;
  }
  return s;
}

Status IpFragmentTableImpl::stop() {
  started_.store(0);
  FragmentTableGlobals& g = fragmentTableGlobals();
  RtLockGuard guard(g.lock);
  if (g.owner == this) {
    g.target.reset();
    g.owner = nullptr;
    tmrCancel(&g.timer, fragmentExpiryFired, nullptr);
  }
  return kStatusSuccess;
}

// --- the process-wide table --------------------------------------------------------

std::shared_ptr<IpFragmentTable> ipFragmentTable() {
  FragmentTableGlobals& g = fragmentTableGlobals();
  RtLockGuard guard(g.lock);
  return g.table;
}

Status ipFragmentTableCreate() {
  std::shared_ptr<IpFragmentTable> made;
  try {
    made = std::make_shared<IpFragmentTableImpl>();
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
  FragmentTableGlobals& g = fragmentTableGlobals();
  RtLockGuard guard(g.lock);
  if (g.table) return kStatusAlreadyExists;
  g.table = std::move(made);
  return kStatusSuccess;
}

void ipFragmentTableDestroy() {
  std::shared_ptr<IpFragmentTable> table;
  {
    FragmentTableGlobals& g = fragmentTableGlobals();
    RtLockGuard guard(g.lock);
    table.swap(g.table);
  }
  if (table) table->stop();
}

// --- joining and splitting ---------------------------------------------------------

namespace {

// Recomputes the transport checksum of a joined packet whose lengths are set.
void fixJoinedChecksums(uint8_t* packet, uint32_t length, uint32_t header, bool ipv6, uint8_t protocol) {
  uint8_t* transport = packet + header;
  const uint32_t payload = length - header;
  uint16_t sum = 0;
  if (protocol == kIpProtoUdp) {
    const uint32_t udpLength = payload >= 8 ? packetRead16(transport + 4) : 0;
    if (udpLength < 8 || udpLength > payload) return;  // lengths that disagree: left as they are
    std::memset(transport + 6, 0, 2);
    sum = ipv6 ? udpv6Checksum(packet, transport, transport + 8) : udpv4Checksum(packet, transport, transport + 8);
    if (sum == 0) sum = 0xFFFF;
    std::memcpy(transport + 6, &sum, 2);
  } else if (protocol == (ipv6 ? kIpProtoIcmpv6 : kIpProtoIcmp) && payload >= 4) {
    std::memset(transport + 2, 0, 2);
    sum = ipv6 ? icmpv6Checksum(packet, transport, payload) : icmpv4Checksum(packet, transport);
    std::memcpy(transport + 2, &sum, 2);
  }
}

}  // namespace

std::shared_ptr<IpFragment> ipReassembleFragments(IpFragmentList& fragments) {
  IpFragment* first = fragments.next(nullptr);
  if (first == nullptr) return nullptr;
  PacketInfo info;
  if (failed(parseStoredPacket(info, *first))) return nullptr;
  const uint16_t family = info.m_datalink.m_etherType;
  if (family != kEtherTypeIpv4 && family != kEtherTypeIpv6) return nullptr;
  const bool ipv6 = family == kEtherTypeIpv6;

  IpFragment* head = nullptr;
  uint32_t header = 0;
  uint8_t protocol = 0;
  uint32_t end = 0;
  for (IpFragment* f = first; f != nullptr; f = fragments.next(f)) {
    if (failed(parseStoredPacket(info, *f)) || info.m_datalink.m_etherType != family ||
        info.m_network.m_totalSize > f->size) {
      return nullptr;
    }
    end = std::max(end, info.m_network.m_fragmentOffset + info.m_network.m_totalSize - info.m_network.m_headerSize);
    if (info.m_network.m_fragmentOffset == 0 && head == nullptr) {
      head = f;
      header = ipv6 ? sizeof(Ipv6Header) : info.m_network.m_headerSize;
      protocol = info.m_transport.m_protocol;
    }
  }
  if (head == nullptr || (ipv6 ? end > kIpMaximumLength : header + end > kIpMaximumLength)) return nullptr;

  const uint32_t length = header + end;
  IpFragment* joined = IpFragment::allocate(length);
  if (joined == nullptr) return nullptr;
  std::memset(joined->data, 0, length);
  std::memcpy(joined->data, head->data, header);
  for (IpFragment* f = first; f != nullptr; f = fragments.next(f)) {
    parseStoredPacket(info, *f);
    const uint32_t from = info.m_network.m_headerSize;
    packetBufferCopy(PacketBuffer{f->data, 0, info.m_network.m_totalSize}, joined->data + header + info.m_network.m_fragmentOffset,
                     info.m_network.m_totalSize - from, from);
  }
  uint8_t* p = joined->data;
  if (ipv6) {
    packetWrite16(p + 4, static_cast<uint16_t>(length - sizeof(Ipv6Header)));
    p[6] = protocol;
  } else {
    packetWrite16(p + 2, static_cast<uint16_t>(length));
    packetWrite16(p + 6, 0);
    std::memset(p + 10, 0, 2);
    const uint16_t sum = ipv4HeaderChecksum(p);
    std::memcpy(p + 10, &sum, 2);
  }
  fixJoinedChecksums(p, length, header, ipv6, protocol);
  return IpFragment::share(joined);
}

Status ipFragmentPacket(const PacketInfo& packet, uint32_t limit, std::shared_ptr<IpFragmentList>* out) {
  if (out == nullptr) return kStatusInvalidArg;
  uint32_t total = 0;
  const uint8_t* ip = storedIpBytes(packet, &total);
  if (ip == nullptr) return kStatusInvalidArg;
  const bool ipv6 = packet.m_datalink.m_etherType == kEtherTypeIpv6;
  const uint32_t header = packet.m_network.m_headerSize;
  if (ipv6 && header != sizeof(Ipv6Header)) return kStatusInvalidArg;  // no header chain to rebuild
  const uint32_t fragmentHeader = ipv6 ? header + 8 : header;
  if (total <= limit || fragmentHeader >= limit) return kStatusInvalidArg;
  const uint32_t chunk = (limit - fragmentHeader) / 8 * 8;
  if (chunk == 0) return kStatusInvalidArg;
  const uint32_t payload = total - header;
  // An IPv4 packet that is itself a fragment keeps its place and its flag.
  const uint32_t base = ipv6 ? 0 : packet.m_network.m_fragmentOffset;
  const bool moreAfter = !ipv6 && packet.m_network.m_moreFragments;
  if (base + payload > kIpMaximumLength + 1) return kStatusInvalidArg;  // offsets fit 13 bits
  uint8_t identification[4] = {};
  if (ipv6) packetWrite16(identification, nextIpIdentification());

  std::shared_ptr<IpFragmentList> list;
  try {
    list = std::make_shared<IpFragmentList>();
  } catch (const std::bad_alloc&) {
    return kStatusInvalidArg;
  }
  for (uint32_t at = 0; at < payload; at += chunk) {
    const uint32_t n = std::min(chunk, payload - at);
    const bool more = at + n < payload;
    IpFragment* f = IpFragment::allocate(fragmentHeader + n);
    if (f == nullptr) return kStatusNoMemory;
    uint8_t* p = f->data;
    std::memcpy(p, ip, header);
    if (ipv6) {
      uint8_t* h = p + header;
      h[0] = ip[6];  // the fixed header's next header moves into the fragment header
      h[1] = 0;
      packetWrite16(h + 2, static_cast<uint16_t>(at | (more ? 1 : 0)));
      std::memcpy(h + 4, identification, 4);
      p[6] = 44;
      packetWrite16(p + 4, static_cast<uint16_t>(n + 8));
    } else {
      packetWrite16(p + 2, static_cast<uint16_t>(header + n));
      packetWrite16(p + 6, static_cast<uint16_t>(((more || moreAfter) ? 0x2000 : 0) | ((base + at) / 8)));
      std::memset(p + 10, 0, 2);
      const uint16_t sum = ipv4HeaderChecksum(p);
      std::memcpy(p + 10, &sum, 2);
    }
    std::memcpy(p + fragmentHeader, ip + header + at, n);
    list->insertTail(f);
  }
  *out = std::move(list);
  return kStatusSuccess;
}

uint16_t nextIpIdentification() { return static_cast<uint16_t>(g_ipIdentification.fetch_add(1) + 1); }

}  // namespace vpn::proxy
