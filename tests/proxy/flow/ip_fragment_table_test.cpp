// IP fragments: collecting, joining, splitting and expiry, and the
// fragment-key map.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/flow/udp_endpoint_table.h"
#include "core/timer.h"
#include "proxy/flow/packet_flow_key.h"
#include "tests/proxy/flow/flow_test_support.h"

namespace fragtest {

using namespace flowtest;
using krv::testing::Bytes;
using krv::testing::fragmentHeader;
using krv::testing::ip4;
using krv::testing::ip6;
using krv::testing::ipv4Packet;
using krv::testing::ipv6Packet;
using krv::testing::udpDatagram;
using krv::testing::V4Options;

// A packet and its parse.
struct Parsed {
  explicit Parsed(Bytes b) : bytes(std::move(b)) {
    status = packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp);
  }
  Bytes bytes;
  PacketInfo info;
  Status status;
};

Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// An IPv4 fragment of `transport` at byte `from`.
Bytes v4Piece(const Bytes& transport, size_t from, size_t n, bool more, uint16_t id = 0x5151,
              const char* dst = "192.0.2.9") {
  V4Options o;
  o.id = id;
  o.fragment = static_cast<uint16_t>((more ? 0x2000 : 0) | (from / 8));
  return ipv4Packet(17, ip4("10.0.0.1"), ip4(dst), slice(transport, from, n), o);
}

// An IPv6 fragment (fragment header, then the upper-layer bytes) of `transport`.
Bytes v6Piece(const Bytes& transport, size_t from, size_t n, bool more, uint32_t id = 0x0A0B0C0D) {
  return ipv6Packet(44, ip6("2001:db8::1"), ip6("2001:db8::9"),
                    fragmentHeader(17, static_cast<uint16_t>(from), more, id), 17, slice(transport, from, n), false);
}

Bytes bytesOf(const IpFragment& f) { return Bytes(f.data, f.data + f.size); }

std::vector<Bytes> listBytes(IpFragmentList& list) {
  std::vector<Bytes> out;
  for (IpFragment* f = list.next(nullptr); f; f = list.next(f)) out.push_back(bytesOf(*f));
  return out;
}

class IpFragmentTableTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    ASSERT_EQ(ipFragmentTableCreate(), kStatusSuccess);
  }
  IpFragmentTable& fragments() { return *ipFragmentTable(); }
  Status addBytes(const Bytes& packet) {
    Parsed p(packet);
    EXPECT_EQ(p.status, kStatusSuccess);
    return fragments().addFragment(p.info);
  }
  // Adds every piece, takes the datagram and joins it.
  std::shared_ptr<IpFragment> join(const std::vector<Bytes>& pieces) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Status s = addBytes(pieces[i]);
      EXPECT_EQ(s, i + 1 == pieces.size() ? kStatusSuccess : kStatusIncomplete) << i;
    }
    Parsed first(pieces[0]);
    auto list = fragments().takeFragments(fragmentKeyForPacket(first.info));
    return list ? ipReassembleFragments(*list) : nullptr;
  }
};

TEST_F(IpFragmentTableTest, ThreeFragmentsOutOfOrderJoinIntoTheOriginalDatagram) {
  Bytes payload(3452);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const Bytes udp = udpDatagram(5000, 9000, payload);  // 3460 bytes
  V4Options whole;
  whole.id = 0x5151;
  const Bytes original = ipv4Packet(17, ip4("10.0.0.1"), ip4("192.0.2.9"), udp, whole);
  const auto joined = join({v4Piece(udp, 0, 1480, true), v4Piece(udp, 2960, 500, false), v4Piece(udp, 1480, 1480, true)});
  ASSERT_TRUE(joined);
  EXPECT_EQ(bytesOf(*joined), original);  // lengths, flags 0 and both checksums as a whole packet has them
  const IpFragmentTableStats s = fragments().statistics();
  EXPECT_EQ(s.created, 1u);
  EXPECT_EQ(s.completed, 1u);
  EXPECT_EQ(s.completedBytes, 3 * 20 + 3460u);
  EXPECT_EQ(ipFragmentOutstandingBytes(s), 0u);
  EXPECT_EQ(fragments().entryCount(), 0u);
}

TEST_F(IpFragmentTableTest, ADuplicateFragmentIsNotStored) {
  const Bytes udp = udpDatagram(1, 2, Bytes(2000, 3));
  ASSERT_EQ(addBytes(v4Piece(udp, 0, 1480, true)), kStatusIncomplete);
  const uint64_t stored = fragments().statistics().createdBytes;
  EXPECT_EQ(addBytes(v4Piece(udp, 0, 1480, true)), kStatusNotFound);
  EXPECT_EQ(fragments().statistics().createdBytes, stored);
  EXPECT_EQ(addBytes(v4Piece(udp, 1480, 528, false)), kStatusSuccess);
}

TEST_F(IpFragmentTableTest, TheOutstandingCapRefusesEveryStore) {
  const Bytes udp = udpDatagram(1, 2, Bytes(3000, 9));
  uint16_t id = 1;
  while (ipFragmentOutstandingBytes(fragments().statistics()) < kIpFragmentOutstandingLimit) {
    ASSERT_EQ(addBytes(v4Piece(udp, 0, 1480, true, id++)), kStatusIncomplete);
  }
  EXPECT_EQ(addBytes(v4Piece(udp, 0, 1480, true, id)), kStatusNoMemory);
  IpFragmentTableStats s = fragments().statistics();
  EXPECT_EQ(s.discarded, 1u);
  EXPECT_EQ(s.discardedBytes, 1500u);
  // A datagram already collecting is refused as well.
  EXPECT_EQ(addBytes(v4Piece(udp, 1480, 1480, true, 1)), kStatusNoMemory);
  s = fragments().statistics();
  EXPECT_EQ(s.discarded, 2u);
  EXPECT_EQ(s.discardedBytes, 3000u);
  Parsed first(v4Piece(udp, 0, 1480, true, 1));
  ASSERT_TRUE(fragments().takeFragments(fragmentKeyForPacket(first.info)));
  // Room again, for either.
  EXPECT_EQ(addBytes(v4Piece(udp, 1480, 1480, true, 2)), kStatusIncomplete);
  EXPECT_EQ(addBytes(v4Piece(udp, 0, 1480, true, id)), kStatusNoMemory) << "the growth took the room";
  s = fragments().statistics();
  EXPECT_GE(s.maxOutstandingBytes, kIpFragmentOutstandingLimit);
  EXPECT_LT(s.maxOutstandingBytes, kIpFragmentOutstandingLimit + 1500);
  EXPECT_EQ(s.maxOutstanding, static_cast<uint32_t>(id - 1));
}

// Overlapping 1,480-byte fragments, each 8 bytes further on, each fill 8
// bytes of a hole and are copied whole: the table's bound and the bound of
// one datagram's copies hold all the same.
TEST_F(IpFragmentTableTest, OverlappingFragmentsAdvancingEightBytesStayBounded) {
  const Bytes udp = udpDatagram(1, 2, Bytes(8 * 400 + 1480, 3));
  for (uint16_t id = 1; id <= 8; ++id) {
    for (size_t from = 0; from <= 8 * 400; from += 8) {
      const Status st = addBytes(v4Piece(udp, from, 1480, true, id));
      ASSERT_TRUE(st == kStatusIncomplete || st == kStatusInvalidArg || st == kStatusNoMemory) << std::hex << st;
      const IpFragmentTableStats s = fragments().statistics();
      ASSERT_LT(ipFragmentOutstandingBytes(s), uint64_t{kIpFragmentOutstandingLimit} + 1500) << "datagram " << id;
    }
  }
  const IpFragmentTableStats s = fragments().statistics();
  EXPECT_LT(s.maxOutstandingBytes, kIpFragmentOutstandingLimit + 1500);
  // Each datagram is abandoned once its copies would pass twice an IP
  // length (its later fragments start it anew), never holding more.
  EXPECT_GE(s.dropped, 8u);
  EXPECT_LE(s.droppedBytes, s.dropped * kIpFragmentDatagramStoreLimit);
  EXPECT_GT(s.droppedBytes, s.dropped * (kIpFragmentDatagramStoreLimit - 1500));
  EXPECT_GT(s.discarded, s.dropped) << "the table's bound refused stores as well";
}

TEST_F(IpFragmentTableTest, AFragmentThatWouldOverrunTheIpLengthDropsItsDatagram) {
  const Bytes udp = udpDatagram(1, 2, Bytes(1600, 1));
  ASSERT_EQ(addBytes(v4Piece(udp, 0, 1480, true, 77)), kStatusIncomplete);
  // Offset 65520 with 32 bytes: 20 + 65552 would not fit a total length.
  V4Options far;
  far.id = 77;
  far.fragment = 65520 / 8;
  EXPECT_EQ(addBytes(ipv4Packet(17, ip4("10.0.0.1"), ip4("192.0.2.9"), Bytes(32, 1), far)), kStatusInvalidArg);
  IpFragmentTableStats s = fragments().statistics();
  EXPECT_EQ(s.discarded, 1u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(fragments().entryCount(), 0u);
  EXPECT_EQ(ipFragmentOutstandingBytes(s), 0u);

  // IPv6: a payload length above 65535 once joined.
  ASSERT_EQ(addBytes(v6Piece(udpDatagram(1, 2, Bytes(100, 1)), 0, 64, true, 5)), kStatusIncomplete);
  EXPECT_EQ(addBytes(ipv6Packet(44, ip6("2001:db8::1"), ip6("2001:db8::9"), fragmentHeader(17, 65528, false, 5), 17,
                                Bytes(16, 0), false)),
            kStatusInvalidArg);
  EXPECT_EQ(fragments().entryCount(), 0u);
}

TEST_F(IpFragmentTableTest, OverlappingIpv6FragmentsDropTheDatagram) {
  const Bytes udp = udpDatagram(1, 2, Bytes(3000, 4));
  ASSERT_EQ(addBytes(v6Piece(udp, 0, 1448, true)), kStatusIncomplete);
  EXPECT_EQ(addBytes(v6Piece(udp, 0, 1448, true)), kStatusNotFound);  // an exact duplicate is only dropped
  EXPECT_EQ(fragments().entryCount(), 1u);
  EXPECT_EQ(addBytes(v6Piece(udp, 1440, 1448, true)), kStatusInvalidArg);  // overlaps [1440, 1448)
  EXPECT_EQ(fragments().entryCount(), 0u);
  EXPECT_EQ(fragments().statistics().dropped, 1u);
  // The rest of that datagram starts a new one, which never completes without its start.
  EXPECT_EQ(addBytes(v6Piece(udp, 1448, 1560, false)), kStatusIncomplete);

  // IPv4 keeps the hole rule: a fragment that also covers a hole is stored.
  const Bytes udp4 = udpDatagram(1, 2, Bytes(3000, 4));
  ASSERT_EQ(addBytes(v4Piece(udp4, 0, 1480, true, 9)), kStatusIncomplete);
  EXPECT_EQ(addBytes(v4Piece(udp4, 1472, 1536, false, 9)), kStatusSuccess);
}

TEST_F(IpFragmentTableTest, SplittingAnIpv4PacketKeepsItsIdentificationAndRejoins) {
  V4Options o;
  o.id = 0x7777;
  o.fragment = 0x4000;  // don't fragment: cleared in the fragments
  const Bytes original = ipv4Packet(17, ip4("10.0.0.1"), ip4("192.0.2.9"), udpDatagram(1, 2, Bytes(2972, 6)), o);
  ASSERT_EQ(original.size(), 3000u);
  Parsed p(original);
  std::shared_ptr<IpFragmentList> list;
  ASSERT_EQ(ipFragmentPacket(p.info, 1500, &list), kStatusSuccess);
  const std::vector<Bytes> pieces = listBytes(*list);
  ASSERT_EQ(pieces.size(), 3u);
  const uint16_t expectedField[] = {0x2000 | 0, 0x2000 | 185, 370};
  const size_t expectedPayload[] = {1480, 1480, 20};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Parsed piece(pieces[i]);
    ASSERT_EQ(piece.status, kStatusSuccess);
    EXPECT_EQ(pieces[i].size(), 20 + expectedPayload[i]);
    EXPECT_EQ(krv::testing::get16(pieces[i], 6), expectedField[i]);
    EXPECT_EQ(krv::testing::get16(pieces[i], 4), 0x7777);
    EXPECT_EQ(krv::testing::finish(krv::testing::sumBytes(pieces[i].data(), 20)), 0);  // header checksum
  }
  const auto joined = join(pieces);
  ASSERT_TRUE(joined);
  Bytes expected = original;
  krv::testing::put16(expected, 6, 0);  // the joined packet carries no flags
  krv::testing::put16(expected, 10, 0);
  krv::testing::put16(expected, 10, krv::testing::finish(krv::testing::sumBytes(expected.data(), 20)));
  EXPECT_EQ(bytesOf(*joined), expected);
}

TEST_F(IpFragmentTableTest, SplittingAnIpv6PacketAddsFragmentHeadersWithOneNewIdentification) {
  const Bytes original = ipv6Packet(17, ip6("2001:db8::1"), ip6("2001:db8::9"), {}, 17, udpDatagram(1, 2, Bytes(1952, 8)));
  ASSERT_EQ(original.size(), 2000u);
  Parsed p(original);
  std::shared_ptr<IpFragmentList> list;
  ASSERT_EQ(ipFragmentPacket(p.info, 1500, &list), kStatusSuccess);
  const std::vector<Bytes> pieces = listBytes(*list);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 1496u);
  EXPECT_EQ(pieces[1].size(), 560u);
  EXPECT_EQ(krv::testing::get16(pieces[0], 4), 1456);
  EXPECT_EQ(krv::testing::get16(pieces[1], 4), 520);
  EXPECT_EQ(pieces[0][6], 44);
  EXPECT_EQ(pieces[0][40], 17);
  EXPECT_EQ(krv::testing::get16(pieces[0], 42), 1);             // offset 0, more fragments
  EXPECT_EQ(krv::testing::get16(pieces[1], 42), 1448);          // offset 1448, last
  EXPECT_EQ(slice(pieces[0], 44, 4), slice(pieces[1], 44, 4));  // one identification
  EXPECT_EQ(pieces[0][46], 0);
  EXPECT_EQ(pieces[0][47], 0);
  const auto joined = join(pieces);
  ASSERT_TRUE(joined);
  EXPECT_EQ(bytesOf(*joined), original);
}

TEST_F(IpFragmentTableTest, PacketsThatCannotBeSplitAreRefused) {
  std::shared_ptr<IpFragmentList> list;
  Parsed fits(ipv4Packet(17, ip4("10.0.0.1"), ip4("192.0.2.9"), udpDatagram(1, 2, Bytes(1472, 0))));
  ASSERT_EQ(fits.bytes.size(), 1500u);
  EXPECT_EQ(ipFragmentPacket(fits.info, 1500, &list), kStatusInvalidArg);
  Parsed big(ipv4Packet(17, ip4("10.0.0.1"), ip4("192.0.2.9"), udpDatagram(1, 2, Bytes(100, 0))));
  EXPECT_EQ(ipFragmentPacket(big.info, 24, &list), kStatusInvalidArg);  // 4 bytes left: no 8-byte chunk
  Parsed extended(ipv6Packet(60, ip6("2001:db8::1"), ip6("2001:db8::9"), krv::testing::extension8(17), 17,
                             udpDatagram(1, 2, Bytes(2000, 0))));
  ASSERT_EQ(extended.status, kStatusSuccess);
  EXPECT_EQ(ipFragmentPacket(extended.info, 1500, &list), kStatusInvalidArg);
  EXPECT_FALSE(list);
}

TEST_F(IpFragmentTableTest, AddingRefusesWhatIsNotAWholeIpPacket) {
  Bytes udp = udpDatagram(1, 2, Bytes(100, 0));
  Parsed cut(v4Piece(udp, 0, 64, true));
  cut.bytes.resize(50);  // the total length claims more than the buffer holds
  cut.info.m_pktBuf.totalSize = 50;
  EXPECT_EQ(fragments().addFragment(cut.info), kStatusInvalidArg);
  PacketInfo empty;
  EXPECT_EQ(fragments().addFragment(empty), kStatusInvalidArg);
  IpFragmentList none;
  EXPECT_FALSE(ipReassembleFragments(none));
}

TEST_F(IpFragmentTableTest, AListWithoutItsFirstFragmentDoesNotJoin) {
  const Bytes udp = udpDatagram(1, 2, Bytes(2000, 0));
  ASSERT_EQ(addBytes(v4Piece(udp, 1480, 528, false, 3)), kStatusIncomplete);
  Parsed later(v4Piece(udp, 1480, 528, false, 3));
  auto list = fragments().takeFragments(fragmentKeyForPacket(later.info));
  ASSERT_TRUE(list);
  EXPECT_FALSE(ipReassembleFragments(*list));
}

TEST(NextIpIdentification, WrapsFrom65535To0) {
  uint16_t id = nextIpIdentification();
  for (int i = 0; i < 70000 && id != 65535; ++i) id = nextIpIdentification();
  ASSERT_EQ(id, 65535);
  EXPECT_EQ(nextIpIdentification(), 0);
  EXPECT_EQ(nextIpIdentification(), 1);
}

// --- expiry, on the timer service ----------------------------------------------------

class IpFragmentExpiryTest : public IpFragmentTableTest {
 protected:
  void SetUp() override {
    IpFragmentTableTest::SetUp();
    if (HasFatalFailure()) return;
    addService(
        "timer", [] { return succeeded(tmrConfigure()) && succeeded(tmrStart()); },
        [] {
          tmrShutdown();
          tmrCleanup();
        });
    ASSERT_EQ(tmrSettle(), kStatusSuccess);
  }
  void TearDown() override {
    fragments().stop();
    IpFragmentTableTest::TearDown();
  }
  void advance(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += kTimerCycleMs) {
      clock->advanceMs(kTimerCycleMs);
      ASSERT_EQ(tmrSettle(), kStatusSuccess);
    }
  }
};

TEST_F(IpFragmentExpiryTest, AnIncompleteDatagramExpiresAfterSixSecondsWithItsMapping) {
  ASSERT_EQ(fragments().start(), kStatusSuccess);
  EXPECT_TRUE(fragments().isStarted());
  advance(3000);  // half way between two timer runs
  const Bytes udp = udpDatagram(1, 2, Bytes(2000, 0));
  Parsed first(v4Piece(udp, 0, 1480, true));
  flowKeyForPacket(first.info, true);  // records the datagram's flow key
  ASSERT_EQ(fragments().addFragment(first.info), kStatusIncomplete);
  ASSERT_EQ(fragmentKeyToFlowKeyTable().entryCount(), 1u);
  advance(5980);  // 5.98 s old, two timer runs later
  EXPECT_EQ(fragments().entryCount(), 1u);
  EXPECT_EQ(fragments().statistics().timedOut, 0u);
  advance(5100);  // the third run
  EXPECT_EQ(fragments().entryCount(), 0u);
  const IpFragmentTableStats s = fragments().statistics();
  EXPECT_EQ(s.timedOut, 1u);
  EXPECT_EQ(s.timedOutBytes, 1500u);
  EXPECT_EQ(fragmentKeyToFlowKeyTable().entryCount(), 0u);
}

TEST_F(IpFragmentExpiryTest, AStoppedTableExpiresNothingAndAFlushDropsEverything) {
  ASSERT_EQ(fragments().start(), kStatusSuccess);
  ASSERT_EQ(fragments().stop(), kStatusSuccess);
  const Bytes udp = udpDatagram(1, 2, Bytes(2000, 0));
  ASSERT_EQ(addBytes(v4Piece(udp, 0, 1480, true)), kStatusIncomplete);
  advance(20000);
  EXPECT_EQ(fragments().entryCount(), 1u);
  EXPECT_EQ(tmrPendingCount(), 0u);
  fragments().flushEntries();
  EXPECT_EQ(fragments().entryCount(), 0u);
  EXPECT_EQ(fragments().statistics().timedOut, 1u);
}

// --- the fragment-key map --------------------------------------------------------------

FragmentKey fragment(uint32_t identification, uint32_t protocol = 17) {
  FragmentKey k{};
  k.source = krv::testing::silV4("10.0.0.1");
  k.destination = krv::testing::silV4("192.0.2.9");
  k.protocol = protocol;
  k.identification = identification;
  return k;
}

using FragmentKeyMapTest = FlowTest;

TEST_F(FragmentKeyMapTest, TheFirstMappingWinsAndRemovalIsByKeyOrByFlow) {
  FragmentKeyToFlowKeyTableImpl map;
  const FlowKey a = flowKey(17, "10.0.0.1", 1, "192.0.2.9", 2);
  const FlowKey b = flowKey(17, "10.0.0.1", 3, "192.0.2.9", 4);
  EXPECT_EQ(map.insertFlowKey(fragment(1), a), kStatusSuccess);
  EXPECT_EQ(map.insertFlowKey(fragment(1), b), kStatusSuccess);
  FlowKey out = b;
  EXPECT_EQ(map.lookupFlowKey(fragment(1), &out), 1);
  EXPECT_TRUE(flowKeysEqual(out, a));

  const FlowKey untouched = flowKey(6, "1.1.1.1", 1, "2.2.2.2", 2);
  out = untouched;
  EXPECT_EQ(map.lookupFlowKey(fragment(99), &out), 0);
  EXPECT_TRUE(flowKeysEqual(out, untouched));

  map.insertFlowKey(fragment(2), a);
  map.insertFlowKey(fragment(3, 6), a);
  map.insertFlowKey(fragment(4), b);
  map.insertFlowKey(fragment(5), b);
  ASSERT_EQ(map.entryCount(), 5u);
  map.removeFlowKey(a);
  EXPECT_EQ(map.entryCount(), 2u);
  EXPECT_EQ(map.lookupFlowKey(fragment(1), &out), 0);
  EXPECT_EQ(map.lookupFlowKey(fragment(4), &out), 1);

  EXPECT_EQ(map.removeFragmentKey(fragment(4)), 1);
  EXPECT_EQ(map.removeFragmentKey(fragment(4)), 0);
  EXPECT_EQ(map.lookupFlowKey(fragment(4), &out), 0);
  EXPECT_EQ(map.lookupFlowKey(fragment(5), &out), 1);  // differs only in the identification
}

// --- the UDP endpoint table --------------------------------------------------------------

TEST(UdpEndpointTable, MapsAFamilyAndLocalPortToTheFirstEndpoint) {
  UdpEndpointTable table;
  const SilSockAddress first = endpoint("10.0.0.1", 5000);
  table.add(4000, first);
  table.add(4000, endpoint("10.0.0.2", 6000));  // the key is present: kept as it was
  table.add(4000, endpoint("2001:db8::1", 7000));
  table.add(4001, SilSockAddress{});  // family 0: not stored
  const SilSockAddress found = table.lookup(kSilFamilyIpv4, 4000);
  EXPECT_EQ(std::memcmp(&found, &first, sizeof first), 0);
  EXPECT_EQ(table.lookup(kSilFamilyIpv6, 4000).m_address.ipv6.port, htons(7000));
  const SilSockAddress none = table.lookup(kSilFamilyIpv4, 4001);
  EXPECT_EQ(std::memcmp(&none, &kSilSockAddressEmpty, sizeof none), 0);
  table.remove(kSilFamilyIpv4, 4000);
  EXPECT_EQ(table.lookup(kSilFamilyIpv4, 4000).m_address.ipv4.addr_family, 0);
  EXPECT_EQ(table.lookup(kSilFamilyIpv6, 4000).m_address.ipv6.addr_family, kSilFamilyIpv6);
}

}  // namespace fragtest
