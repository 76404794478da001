#include "base/ip/subnet_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ip/address_text.h"

namespace {

SilSockAddress sock(const char* text) {
  SilSockAddress s{};
  EXPECT_EQ(silSockAddressParseText(text, std::strlen(text), &s, 0), kStatusSuccess) << text;
  return s;
}

struct Row {
  std::string prefix;
  uint32_t kind;
  uint16_t sequence;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.prefix << " kind " << r.kind << " seq " << r.sequence; }

std::vector<Row> rows(PolicySubnetList& list) {
  std::vector<Row> out;
  for (PolicySubnet* e = lockedListPeek(&list, static_cast<PolicySubnet*>(nullptr)); e; e = lockedListPeek(&list, e)) {
    out.push_back({silNetToText(&e->m_address, kSilFormatAlwaysPrefix).text, e->m_kind, e->m_sequence});
  }
  return out;
}

Status add(PolicySubnetList& list, const char* address, uint8_t length, uint32_t kind = 0, bool refuse = true,
           bool numbered = true) {
  const SilSockAddress s = sock(address);
  return subnetListAdd(&list, &s, length, kind, refuse, numbered);
}

TEST(SubnetListTest, EntryInitDropsPortScopeAndFlow) {
  PolicySubnet entry;
  SilSockAddress s = sock("[fe80::1%4]:80");
  s.m_address.ipv6.flow_info = 9;
  policySubnetInit(&entry, &s, 64, 1);
  EXPECT_EQ(entry.m_kind, 1u);
  EXPECT_EQ(entry.m_sequence, 0);
  EXPECT_EQ(entry.m_link.m_forward, &entry.m_link);
  EXPECT_EQ(silNetPort(&entry.m_address), 0);
  EXPECT_EQ(entry.m_address.ipv6.address.scope_id, 0u);
  EXPECT_EQ(entry.m_address.ipv6.address.flow_info, 0u);
  EXPECT_EQ(silNetPrefixLength(entry.m_address), 64);

  SilSockAddress other{};
  other.m_address.ipv4.addr_family = 30;
  policySubnetInit(&entry, &other, 8, 0);
  EXPECT_EQ(silFamily(entry.m_address), 0);
}

TEST(SubnetListTest, RefuseInsideDependsOnOrder) {
  PolicySubnetList a;
  EXPECT_EQ(add(a, "10.0.0.0", 8), kStatusSuccess);
  EXPECT_EQ(add(a, "10.1.0.0", 16), kStatusAlreadyExists);
  EXPECT_EQ(a.count(), 1);

  PolicySubnetList b;
  EXPECT_EQ(add(b, "10.1.0.0", 16), kStatusSuccess);
  EXPECT_EQ(add(b, "10.0.0.0", 8), kStatusSuccess);  // a shorter prefix covering an entry is accepted
  EXPECT_EQ(b.count(), 2);

  PolicySubnetList c;
  EXPECT_EQ(add(c, "192.0.2.0", 24), kStatusSuccess);
  EXPECT_EQ(add(c, "192.0.2.0", 24), kStatusAlreadyExists);
  EXPECT_EQ(add(c, "192.0.2.0", 24, 0, false), kStatusSuccess);
  EXPECT_EQ(add(c, "2001:db8::", 32), kStatusSuccess);  // another family never lies inside
  EXPECT_EQ(add(c, "2001:db8:1::", 48), kStatusAlreadyExists);
  EXPECT_EQ(c.count(), 3);

  EXPECT_EQ(subnetListInsert(&c, nullptr, true, true), kStatusInvalidArg);
}

TEST(SubnetListTest, SequenceNumbersRestartAfterClear) {
  PolicySubnetList list;
  add(list, "10.0.0.0", 8);
  add(list, "11.0.0.0", 8, 0, true, false);
  add(list, "12.0.0.0", 8);
  add(list, "13.0.0.0", 8);
  EXPECT_EQ(rows(list), (std::vector<Row>{{"10.0.0.0/8", 0, 1}, {"11.0.0.0/8", 0, 0}, {"12.0.0.0/8", 0, 2},
                                          {"13.0.0.0/8", 0, 3}}));
  subnetListClear(&list);
  EXPECT_EQ(list.count(), 0);
  add(list, "14.0.0.0", 8);
  EXPECT_EQ(rows(list), (std::vector<Row>{{"14.0.0.0/8", 0, 1}}));

  list.m_nextSequence = 65535;
  add(list, "15.0.0.0", 8);
  add(list, "16.0.0.0", 8);
  EXPECT_EQ(rows(list).back().sequence, 0) << "the counter wraps after 65535";
}

TEST(SubnetListTest, CollectInsideTakesEarlierEntriesOfTheOtherKind) {
  PolicySubnetList source;
  auto put = [&](const char* address, uint8_t length, uint32_t kind, uint16_t sequence) {
    auto* e = new PolicySubnet;
    const SilSockAddress s = sock(address);
    policySubnetInit(e, &s, length, kind);
    ASSERT_EQ(subnetListInsert(&source, e, false, false), kStatusSuccess);
    e->m_sequence = sequence;
  };
  put("10.1.0.0", 16, 0, 3);
  put("10.2.0.0", 16, 0, 7);
  put("10.3.0.0", 16, 1, 2);
  put("11.0.0.0", 16, 0, 1);
  put("10.0.0.0", 8, 2, 4);  // a non-zero kind: same side as the entry

  PolicySubnet entry;
  const SilSockAddress s = sock("10.0.0.0");
  policySubnetInit(&entry, &s, 8, 1);
  entry.m_sequence = 5;
  PolicySubnetList out;
  ASSERT_EQ(subnetListCollectInside(&entry, &source, &out), kStatusSuccess);
  EXPECT_EQ(rows(out), (std::vector<Row>{{"10.1.0.0/16", 0, 1}}));
}

TEST(SubnetListTest, GlobalListSnapshotAndReplace) {
  globalSubnetListClear();
  const SilSockAddress a = sock("10.0.0.0");
  ASSERT_EQ(globalSubnetListAdd(&a, 8, 1, true, true), kStatusSuccess);
  EXPECT_EQ(globalSubnetListAdd(&a, 16, 1, true, true), kStatusAlreadyExists);

  PolicySubnetList snapshot;
  add(snapshot, "192.0.2.0", 24, 0, false, false);
  ASSERT_EQ(subnetListSnapshot(&snapshot), kStatusSuccess);
  // The snapshot keeps what the list held and appends the copies.
  EXPECT_EQ(rows(snapshot), (std::vector<Row>{{"192.0.2.0/24", 0, 0}, {"10.0.0.0/8", 1, 1}}));
  EXPECT_EQ(snapshot.m_nextSequence, 2);

  PolicySubnetList replacement;
  add(replacement, "172.16.0.0", 12, 0);
  add(replacement, "2001:db8::", 32, 1);
  ASSERT_EQ(globalSubnetListReplace(&replacement), kStatusSuccess);
  PolicySubnetList after;
  ASSERT_EQ(subnetListSnapshot(&after), kStatusSuccess);
  EXPECT_EQ(rows(after), (std::vector<Row>{{"172.16.0.0/12", 0, 1}, {"2001:db8::/32", 1, 2}}));
  EXPECT_EQ(after.m_nextSequence, 3);

  globalSubnetListClear();
  PolicySubnetList empty;
  ASSERT_EQ(subnetListSnapshot(&empty), kStatusSuccess);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(empty.m_nextSequence, 1);
}

}  // namespace
