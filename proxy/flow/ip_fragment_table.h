// IP fragments for the local proxy, which re-originates UDP and ICMP traffic
// from local sockets and so needs whole datagrams one way and packets no
// larger than the tunnel interface takes the other way.
//
// The process-wide IP fragment table collects the fragments of each
// fragmented IPv4 or IPv6 datagram the device sends (RFC 815 holes), says
// when a datagram is complete and hands its fragments out to be joined;
// datagrams that do not complete within about five seconds are dropped by an
// expiry timer that the packet bridge starts and stops with packet
// processing, and their fragment-key mapping goes with them. At most 512 KiB
// of fragments are outstanding: past that no fragment is stored, of a new
// datagram or of one already collecting. A fragment that would make the
// joined datagram longer than an IP length can say, one that would bring
// the copies stored for its datagram above twice that (overlapping
// fragments, each filling a few bytes of a hole), and for IPv6 one that
// overlaps stored data of its datagram (RFC 5722), drop the whole datagram.
//
// ipReassembleFragments joins a complete fragment list into one packet,
// ipFragmentPacket splits a packet for the device, nextIpIdentification
// numbers the IPv4 packets the proxies build. Packet copies come from the
// fast data heap. Any thread may call any operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "net/packet/fragment_holes.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "core/platform_core.h"
#include "core/status.h"
#include "net/packet/flow_key.h"

struct PacketInfo;

namespace vpn::proxy {

constexpr uint32_t kIpFragmentOutstandingLimit = 524288;
constexpr uint32_t kIpFragmentExpiryTimerMs = 5000;
constexpr int64_t kIpFragmentLifetimeMs = 6000;  // an entry lives at least this long
constexpr uint32_t kIpMaximumLength = 65535;
constexpr uint32_t kIpFragmentDatagramStoreLimit = 2 * kIpMaximumLength;  // copies stored for one datagram

// One stored packet: `size` bytes at `data` (owned).
class IpFragment {
 public:
  // A copy of the bytes; null without memory.
  static IpFragment* create(const uint8_t* bytes, uint32_t size);
  // An uninitialised packet of `size` bytes for the caller to fill.
  static IpFragment* allocate(uint32_t size);
  static void destroy(IpFragment* fragment);
  // Shared ownership of one record.
  static std::shared_ptr<IpFragment> share(IpFragment* fragment);

  uint8_t* data = nullptr;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t capacity = 0;
  PAL::DListEntry link;
};

// The stored packets of one datagram, or the fragments of a split packet, in
// order. Destroying the list frees every record.
class IpFragmentList {
 public:
  IpFragmentList() = default;
  ~IpFragmentList();
  IpFragmentList(const IpFragmentList&) = delete;
  IpFragmentList& operator=(const IpFragmentList&) = delete;

  void insertHead(IpFragment* fragment);
  void insertTail(IpFragment* fragment);
  // The record after `current` (the first for null), or null; each step
  // under the list's lock.
  IpFragment* next(IpFragment* current);
  uint32_t count() const { return count_.load(); }

 private:
  std::atomic<uint32_t> count_{0};
  RtLock lock_;
  PAL::DList list_;
};

// Counters of the table; never reset.
struct IpFragmentTableStats {
  uint64_t created;          // entries created
  uint64_t createdBytes;     // IP total lengths stored into any entry
  uint64_t completed;        // entries handed out by takeFragments
  uint64_t completedBytes;
  uint64_t timedOut;         // entries removed by expiry or flushEntries
  uint64_t timedOutBytes;
  uint64_t discarded;        // datagrams refused (table full) or dropped (length, overlap)
  uint64_t discardedBytes;   // the refused fragments' IP total lengths
  uint64_t dropped;          // entries dropped for a refused fragment
  uint64_t droppedBytes;     // their stored bytes
  uint32_t maxOutstanding;   // highest entries outstanding after a creation
  uint32_t maxOutstandingBytes;  // highest bytes outstanding after a store
};
static_assert(sizeof(IpFragmentTableStats) == 88);

// Outstanding entries and bytes: created less completed, timed out and dropped.
uint64_t ipFragmentOutstanding(const IpFragmentTableStats& stats);
uint64_t ipFragmentOutstandingBytes(const IpFragmentTableStats& stats);

// One datagram being collected.
struct IpFragmentEntry {
  IpFragmentEntry();

  const int64_t created;  // monotonic ms
  RtLock lock;             // orders the stores into this entry
  uint32_t totalBytes = 0; // IP total lengths of the stored fragments
  uint32_t firstHeaderBytes = 0;  // IP header length of the offset-0 fragment, once stored
  uint32_t payloadEnd = 0;        // largest fragment offset + payload stored
  bool done = false;              // taken, expired or dropped: nothing more is stored
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [offset, end) of each stored fragment
  std::shared_ptr<IpFragmentList> fragments;
  FragmentHoleList holes;
};

class IpFragmentTable {
 public:
  virtual ~IpFragmentTable() = default;
  // Starts the expiry timer; its scheduling status.
  virtual Status start() = 0;
  virtual Status stop() = 0;
  // 0 the datagram is complete; 0x8000001B stored, holes remain; 0x80000009
  // the fragment covers nothing missing (not stored); 0x80000001 the table is
  // full or no memory; 0x80000006 a packet that is not an IP fragment with
  // its bytes present, or one refused for its length or an IPv6 overlap
  // (its datagram is dropped).
  virtual Status addFragment(const PacketInfo& fragment) = 0;
  virtual void removeEntry(const FragmentKey& key) = 0;
  // The fragments of the key's datagram (empty when none); the entry leaves
  // the table.
  virtual std::shared_ptr<IpFragmentList> takeFragments(const FragmentKey& key) = 0;
  virtual uint32_t entryCount() = 0;
  virtual IpFragmentTableStats statistics() = 0;
  // Drops the entries at least kIpFragmentLifetimeMs old, with their mappings.
  virtual void expireEntries() = 0;
  virtual bool isStarted() = 0;
  // Drops every entry (counted as timed out), mappings untouched.
  virtual void flushEntries() = 0;
};

class IpFragmentTableImpl final : public IpFragmentTable, public std::enable_shared_from_this<IpFragmentTableImpl> {
 public:
  IpFragmentTableImpl() = default;
  ~IpFragmentTableImpl() override;

  Status start() override;
  Status stop() override;
  Status addFragment(const PacketInfo& fragment) override;
  void removeEntry(const FragmentKey& key) override;
  std::shared_ptr<IpFragmentList> takeFragments(const FragmentKey& key) override;
  uint32_t entryCount() override { return entries_.count(); }
  IpFragmentTableStats statistics() override;
  void expireEntries() override;
  bool isStarted() override { return started_.load() != 0; }
  void flushEntries() override;

 private:
  struct Traits {
    static uint32_t hash(const FragmentKey& k) { return fnv1a32(&k, sizeof k); }
    static int compare(const FragmentKey& a, const FragmentKey& b) { return compareFragmentKey(a, b); }
    static bool equal(const FragmentKey& a, const FragmentKey& b) { return fragmentKeysEqual(a, b); }
    static void onRemove(const FragmentKey&, std::shared_ptr<IpFragmentEntry>&) {}
  };
  using Table = HashTable<FragmentKey, std::shared_ptr<IpFragmentEntry>, 4096, Traits>;
  struct Counter {
    std::atomic<uint64_t> value{0};
  };

  // What storing one fragment into an entry did.
  enum class Store { Complete, Incomplete, Nothing, NoMemory, Refused, Bad, Gone };
  Store store(IpFragmentEntry& entry, const PacketInfo& fragment, uint32_t* grown);
  static Status storeStatus(Store result);
  uint32_t closeEntry(IpFragmentEntry& entry);
  void dropEntry(Table::Entry* node, uint32_t refusedBytes);
  void expire(bool all);
  void raiseMaximum(std::atomic<uint32_t>& maximum, uint64_t value);
  uint64_t outstandingBytesNow() const;

  Table entries_;
  std::atomic<uint8_t> started_{0};
  Counter created_, createdBytes_, completed_, completedBytes_, timedOut_, timedOutBytes_, discarded_,
      discardedBytes_, dropped_, droppedBytes_;
  std::atomic<uint32_t> maxOutstanding_{0};
  std::atomic<uint32_t> maxOutstandingBytes_{0};
};

// The process-wide table: null until ipFragmentTableCreate and after
// ipFragmentTableDestroy (which stops it).
std::shared_ptr<IpFragmentTable> ipFragmentTable();
Status ipFragmentTableCreate();
void ipFragmentTableDestroy();

// Joins a complete list (a record with fragment offset 0 among them) into
// one packet with fixed lengths and checksums (UDP, ICMP, ICMPv6; TCP is
// left as it is). Empty when the first record is not IPv4 or IPv6, no record
// starts the datagram, or the joined datagram would exceed an IP length.
std::shared_ptr<IpFragment> ipReassembleFragments(IpFragmentList& fragments);

// Splits a parsed IPv4 or IPv6 packet longer than `limit` into fragments of
// at most `limit` bytes, in order, into *out. 0x80000006 for another packet,
// one that fits, a header that leaves no room for 8 payload bytes, an IPv6
// packet with extension headers, bytes missing from the buffer, or no memory.
Status ipFragmentPacket(const PacketInfo& packet, uint32_t limit, std::shared_ptr<IpFragmentList>* out);

// The next IP identification (the low 16 bits of a process-wide counter).
uint16_t nextIpIdentification();

}  // namespace vpn::proxy
