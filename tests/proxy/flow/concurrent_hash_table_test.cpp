#include "proxy/flow/concurrent_hash_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/engine_test.h"

namespace {

using krv::testing::EngineTest;
using vpn::proxy::compareKeyBytes;
using vpn::proxy::fnv1a32;
using vpn::proxy::HashTable;

using Key = std::array<uint8_t, 6>;

// Counts removal actions per value.
struct Removals {
  std::vector<std::string> values;
};

struct ByteKeyTraits {
  Removals* removals = nullptr;
  uint32_t (*hashOf)(const Key&) = [](const Key& k) { return fnv1a32(k.data(), k.size()); };
  uint32_t hash(const Key& k) const { return hashOf(k); }
  static int compare(const Key& a, const Key& b) { return compareKeyBytes(a.data(), b.data(), a.size()); }
  static bool equal(const Key& a, const Key& b) { return a == b; }
  void onRemove(const Key&, std::string& value) const {
    if (removals) removals->values.push_back(value);
  }
};

using Table = HashTable<Key, std::string, 256, ByteKeyTraits>;

Key key(uint8_t a, uint8_t b = 0) { return Key{a, b, 0, 0, 0, 0}; }

class HashTableTest : public EngineTest {
 protected:
  Removals removals;
};

TEST(Fnv1a32, IsTheLowWordOfTheSixtyFourBitHash) {
  // 64-bit FNV-1a of "a" is 0xaf63dc4c8601ec8c; of "" the offset basis.
  EXPECT_EQ(fnv1a32("a", 1), 0x8601ec8cu);
  EXPECT_EQ(fnv1a32("", 0), 0x84222325u);
  EXPECT_EQ(fnv1a32("foobar", 6), static_cast<uint32_t>(0x85944171f73967e8ull));
}

TEST_F(HashTableTest, DuplicateInsertIsRefusedAndChangesNothing) {
  Table table(ByteKeyTraits{&removals});
  ASSERT_EQ(table.insert(key(1), "first"), kStatusSuccess);
  const uint32_t bucket = table.bucketOf(key(1));
  EXPECT_EQ(table.insert(key(1), "second"), kStatusAlreadyExists);
  EXPECT_EQ(table.count(), 1u);
  EXPECT_EQ(table.bucketEntryCount(bucket), 1u);
  Table::Entry* e = table.find(key(1));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, "first");
  table.releaseEntry(e);
  EXPECT_TRUE(removals.values.empty());
}

TEST_F(HashTableTest, OneBucketStaysInBigEndianOrderWhateverTheInsertOrder) {
  ByteKeyTraits traits{&removals};
  traits.hashOf = [](const Key&) { return 7u; };  // every key in bucket 7
  Table table(traits);
  const std::vector<Key> keys = {key(0x02, 0x01), key(0x01, 0xFF), key(0x10, 0x00), key(0x01, 0x00), key(0x02, 0x00)};
  std::vector<Key> expected = keys;
  std::sort(expected.begin(), expected.end());  // lexicographic bytes = big-endian numbers
  for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}}) {
    Table fresh(traits);
    for (size_t i : order) ASSERT_EQ(fresh.insert(keys[i], "v"), kStatusSuccess);
    std::vector<Key> seen;
    fresh.forEachInBucket(7, [&](Table::Entry& e) {
      seen.push_back(e.key);
      return true;
    });
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(HashTableTest, AnEntryFoundTwiceGoesWithTheThirdReleaseOnly) {
  Table table(ByteKeyTraits{&removals});
  Table::Entry* created = nullptr;
  ASSERT_EQ(table.insert(key(5), "five", &created), kStatusSuccess);
  table.releaseEntry(created);  // the creator keeps the table's reference only
  Table::Entry* a = table.find(key(5));
  Table::Entry* b = table.find(key(5));
  ASSERT_EQ(a, b);
  EXPECT_EQ(a->refs.load(), 3u);
  std::string value;
  bool found = false;
  EXPECT_FALSE(table.release(key(5), &value, &found));
  EXPECT_TRUE(found);
  EXPECT_FALSE(table.release(key(5)));
  EXPECT_TRUE(removals.values.empty());
  EXPECT_TRUE(table.release(key(5), &value, &found));
  EXPECT_EQ(value, "five");
  EXPECT_EQ(removals.values, std::vector<std::string>{"five"});
  EXPECT_EQ(table.count(), 0u);
  found = true;
  EXPECT_FALSE(table.release(key(5), nullptr, &found));
  EXPECT_FALSE(found);
}

TEST_F(HashTableTest, TheTableReferenceIsDroppedOnceAndTheEntryStaysFindableWhileHeld) {
  Table table(ByteKeyTraits{&removals});
  ASSERT_EQ(table.insert(key(9), "nine"), kStatusSuccess);
  Table::Entry* held = table.find(key(9));
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(table.remove(key(9)));
  EXPECT_FALSE(table.remove(key(9)));   // a second removal touches no reference
  EXPECT_FALSE(table.removeEntry(held));
  Table::Entry* again = table.find(key(9));
  ASSERT_EQ(again, held);               // still found until the holders let go
  table.releaseEntry(again);
  EXPECT_TRUE(removals.values.empty());
  EXPECT_TRUE(table.releaseEntry(held));
  EXPECT_EQ(removals.values.size(), 1u);
  EXPECT_EQ(table.find(key(9)), nullptr);
  EXPECT_EQ(table.count(), 0u);
}

TEST_F(HashTableTest, DestructionRunsTheRemovalActionForEveryEntry) {
  {
    Table table(ByteKeyTraits{&removals});
    for (uint8_t i = 0; i < 50; ++i) ASSERT_EQ(table.insert(key(i, i), std::to_string(i)), kStatusSuccess);
    ASSERT_TRUE(table.remove(key(3, 3)));  // gone before: no second action
  }
  EXPECT_EQ(removals.values.size(), 50u);
  std::sort(removals.values.begin(), removals.values.end());
  EXPECT_EQ(std::unique(removals.values.begin(), removals.values.end()), removals.values.end());
}

TEST_F(HashTableTest, AWalkStoppedEarlyReleasesWhatItHeld) {
  Table table(ByteKeyTraits{&removals});
  for (uint8_t i = 0; i < 20; ++i) ASSERT_EQ(table.insert(key(i), "x"), kStatusSuccess);
  int visited = 0;
  table.forEach([&](Table::Entry& e) {
    // Removing the entry being visited is allowed: the walk holds it.
    table.removeEntry(&e);
    return ++visited < 5;
  });
  EXPECT_EQ(visited, 5);
  EXPECT_EQ(table.count(), 15u);
  EXPECT_EQ(removals.values.size(), 5u);
}

}  // namespace
