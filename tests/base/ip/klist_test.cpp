#include "base/ip/klist.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/ip/address.h"

namespace {

// Counts releases so that a test sees every entry freed exactly once.
struct Tracked {
  KListLink m_link;
  int value;
  static int released;
};
int Tracked::released = 0;

struct TrackedTraits {
  static void release(Tracked* t) {
    ++Tracked::released;
    delete t;
  }
};

using TrackedList = KList<Tracked, KListDefaultTypeTraits, TrackedTraits>;

std::vector<int> walk(TrackedList& list) {
  std::vector<int> values;
  for (Tracked* t = lockedListPeek(&list, static_cast<Tracked*>(nullptr)); t; t = lockedListPeek(&list, t)) {
    values.push_back(t->value);
  }
  return values;
}

TEST(KListTest, EmptyListPeeksNothing) {
  TrackedList list;
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.m_pair.m_forward, &list.m_pair);
  EXPECT_EQ(list.m_pair.m_back, &list.m_pair);
  EXPECT_EQ(lockedListPeek(&list, static_cast<Tracked*>(nullptr)), nullptr);
  Tracked::released = 0;
  lockedListClear(&list);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(Tracked::released, 0);
}

TEST(KListTest, WalkInOrderAndClear) {
  TrackedList list;
  for (int i = 1; i <= 3; ++i) list.append(new Tracked{{}, i});
  list.insertHead(new Tracked{{}, 0});
  EXPECT_EQ(list.count(), 4);
  EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 2, 3}));
  Tracked* last = lockedListPeek(&list, lockedListPeek(&list, lockedListPeek(&list, lockedListPeek(&list, static_cast<Tracked*>(nullptr)))));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->value, 3);
  EXPECT_EQ(last->m_link.m_pObject, last);
  EXPECT_EQ(lockedListPeek(&list, last), nullptr);

  Tracked* first = list.removeFirst();
  EXPECT_EQ(first->value, 0);
  EXPECT_EQ(first->m_link.m_forward, &first->m_link);  // an unlinked link points to itself
  delete first;
  EXPECT_EQ(list.count(), 3);

  Tracked::released = 0;
  lockedListClear(&list);
  EXPECT_EQ(Tracked::released, 3);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(lockedListPeek(&list, static_cast<Tracked*>(nullptr)), nullptr);
}

TEST(KListTest, InsertAfterAndRemoveInTheMiddle) {
  TrackedList list;
  auto* a = new Tracked{{}, 1};
  auto* c = new Tracked{{}, 3};
  list.append(a);
  list.append(c);
  auto* b = new Tracked{{}, 2};
  list.insertAfter(a, b);
  auto* d = new Tracked{{}, 4};
  list.insertAfter(c, d);  // after the last entry: the new tail
  EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list.count(), 4);

  list.remove(b);
  EXPECT_EQ(b->m_link.m_forward, &b->m_link);
  delete b;
  list.remove(d);
  delete d;
  EXPECT_EQ(walk(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(list.m_pair.m_back, &c->m_link);
}

TEST(KListTest, DestroyingAListReleasesItsEntries) {
  Tracked::released = 0;
  {
    TrackedList list;
    list.append(new Tracked{{}, 1});
    list.append(new Tracked{{}, 2});
  }
  EXPECT_EQ(Tracked::released, 2);
}

TEST(KListTest, LinkedObjectListOfAddresses) {
  LinkedObjectList<SilAddress> servers;
  auto* a = new LinkedObject<SilAddress>{{}, kSilAddressIpv4Any};
  servers.append(a);
  LinkedObject<SilAddress>* first = lockedListPeek(&servers, static_cast<LinkedObject<SilAddress>*>(nullptr));
  ASSERT_EQ(first, a);
  EXPECT_EQ(silFamily(first->m_object), kSilFamilyIpv4);
  lockedListClear(&servers);
  EXPECT_EQ(servers.count(), 0);
}

}  // namespace
