#include "core/locked_hash_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/heap.h"
#include "tests/fixtures/engine_test.h"

namespace {

class HashTableTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    table_ = hashTableCreate(15);
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    if (table_) {
      EXPECT_EQ(hashTableClear(table_), kStatusSuccess);
      EXPECT_EQ(hashTableCount(table_), 0u) << "an entry is still referenced";
      EXPECT_EQ(hashTableDestroy(table_), kStatusSuccess);
    }
    EngineTest::TearDown();
  }

  Status insert(const std::string& key, uint64_t value) {
    return hashTableInsert(table_, value, static_cast<uint32_t>(key.size()), key.data(),
                           static_cast<uint32_t>(key.size()));
  }
  uint64_t lookup(const std::string& key) {
    return hashTableLookup(table_, static_cast<uint32_t>(key.size()), key.data(),
                           static_cast<uint32_t>(key.size()));
  }
  Status remove(const std::string& key) {
    return hashTableRemove(table_, static_cast<uint32_t>(key.size()), key.data(),
                           static_cast<uint32_t>(key.size()));
  }
  HashTableEntry* lookupRef(const std::string& key) {
    return hashTableLookupRef(table_, static_cast<uint32_t>(key.size()), key.data(),
                              static_cast<uint32_t>(key.size()));
  }

  LockedHashTable* table_ = nullptr;
};

TEST_F(HashTableTest, CreateNeedsPowerOfTwoBucketsOfAtLeastSixteen) {
  EXPECT_EQ(hashTableCreate(16), nullptr);
  EXPECT_EQ(hashTableCreate(7), nullptr);
  EXPECT_EQ(hashTableCreate(0), nullptr);
  EXPECT_EQ(table_->bucketCount, 16u);
  LockedHashTable* big = hashTableCreate(255);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->bucketCount, 256u);
  EXPECT_EQ(hashTableDestroy(big), kStatusSuccess);
  EXPECT_EQ(hashTableDestroy(nullptr), kStatusFail);
}

TEST_F(HashTableTest, KeysWithEqualByteSumShareABucketAndAreBothFound) {
  ASSERT_EQ(insert("ab", 1), kStatusSuccess);
  ASSERT_EQ(insert("ba", 2), kStatusSuccess);
  HashTableEntry* a = lookupRef("ab");
  HashTableEntry* b = lookupRef("ba");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bucket, b->bucket);
  EXPECT_EQ(a->value, 1u);
  EXPECT_EQ(b->value, 2u);
  EXPECT_EQ(table_->buckets[a->bucket].count, 2u);
  hashTableEntryRelease(a);
  hashTableEntryRelease(b);
  EXPECT_EQ(lookup("abc"), 0u);
  EXPECT_EQ(remove("abc"), kStatusFail);
}

TEST_F(HashTableTest, HashPrefixChoosesTheBucket) {
  // Only the first byte is hashed: keys that share it share the bucket.
  const char k1[] = {7, 1, 2};
  const char k2[] = {7, 9};
  ASSERT_EQ(hashTableInsert(table_, 11, 3, k1, 1), kStatusSuccess);
  ASSERT_EQ(hashTableInsert(table_, 12, 2, k2, 1), kStatusSuccess);
  EXPECT_EQ(table_->buckets[7].count, 2u);
  EXPECT_EQ(hashTableLookup(table_, 3, k1, 1), 11u);
  EXPECT_EQ(hashTableLookup(table_, 2, k2, 1), 12u);
  // A hash length of 0 puts every key in bucket 1.
  ASSERT_EQ(hashTableInsert(table_, 13, 2, k2, 0), kStatusSuccess);
  EXPECT_EQ(table_->buckets[1].count, 1u);
  EXPECT_EQ(hashTableLookup(table_, 2, k2, 0), 13u);
}

TEST_F(HashTableTest, DuplicateKeyRemovedOnceLeavesTheOlderEntry) {
  ASSERT_EQ(insert("key", 1), kStatusSuccess);
  ASSERT_EQ(insert("key", 2), kStatusSuccess);
  EXPECT_EQ(hashTableCount(table_), 2u);
  EXPECT_EQ(lookup("key"), 2u);
  ASSERT_EQ(remove("key"), kStatusSuccess);
  EXPECT_EQ(lookup("key"), 1u);
  ASSERT_EQ(remove("key"), kStatusSuccess);
  EXPECT_EQ(lookup("key"), 0u);
  EXPECT_EQ(hashTableCount(table_), 0u);
}

TEST_F(HashTableTest, ReleasingAnEntryDropsThatEntryEvenWithADuplicateKey) {
  ASSERT_EQ(insert("dup", 1), kStatusSuccess);
  HashTableEntry* older = lookupRef("dup");
  ASSERT_NE(older, nullptr);
  ASSERT_EQ(insert("dup", 2), kStatusSuccess);
  // The caller's reference on the older entry goes back to the older entry:
  // the newer one keeps its insertion reference and stays.
  ASSERT_EQ(hashTableEntryRelease(older), kStatusSuccess);
  EXPECT_EQ(hashTableCount(table_), 2u);
  EXPECT_EQ(lookup("dup"), 2u);
  ASSERT_EQ(remove("dup"), kStatusSuccess);
  EXPECT_EQ(lookup("dup"), 1u);
  EXPECT_EQ(hashTableEntryRelease(nullptr), kStatusFail);
}

TEST_F(HashTableTest, ReferencedEntryOutlivesItsRemoval) {
  ASSERT_EQ(insert("held", 5), kStatusSuccess);
  HashTableEntry* e = lookupRef("held");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(remove("held"), kStatusSuccess);
  EXPECT_EQ(lookup("held"), 5u);
  EXPECT_EQ(e->table, table_);
  ASSERT_EQ(hashTableEntryRelease(e), kStatusSuccess);
  EXPECT_EQ(lookup("held"), 0u);
  EXPECT_EQ(heapBytesInUse(fastHeap()), 0u);
}

TEST_F(HashTableTest, KeyAndArgumentLimits) {
  const std::string k127(127, 'x');
  const std::string k128(128, 'x');
  EXPECT_EQ(insert(k127, 1), kStatusSuccess);
  EXPECT_EQ(lookup(k127), 1u);
  EXPECT_EQ(insert(k128, 1), kStatusFail);
  EXPECT_EQ(insert("zero", 0), kStatusFail);
  EXPECT_EQ(hashTableInsert(table_, 1, 2, "ab", 3), kStatusFail);  // hash longer than key
  EXPECT_EQ(hashTableInsert(nullptr, 1, 2, "ab", 2), kStatusFail);
  EXPECT_EQ(hashTableCount(nullptr), 0x80000000u);
  EXPECT_EQ(hashTableLookupRef(table_, 128, k128.data(), 1), nullptr);
  EXPECT_EQ(hashTableCount(table_), 1u);
}

TEST_F(HashTableTest, IterationVisitsEachEntryOnceAndKeepsReferences) {
  ASSERT_EQ(insert("one", 1), kStatusSuccess);
  ASSERT_EQ(insert("two", 2), kStatusSuccess);
  ASSERT_EQ(insert("eno", 3), kStatusSuccess);  // same byte sum as "one"
  std::multiset<uint64_t> seen;
  for (HashTableEntry* e = hashTableNext(table_, nullptr); e; e = hashTableNext(table_, e)) {
    EXPECT_EQ(e->refCount, 2u);
    seen.insert(e->value);
  }
  EXPECT_EQ(seen, (std::multiset<uint64_t>{1, 2, 3}));
  for (const char* k : {"one", "two", "eno"}) {
    HashTableEntry* e = lookupRef(k);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->refCount, 2u) << k;  // insertion + this look-up
    hashTableEntryRelease(e);
  }
}

TEST_F(HashTableTest, IterationRefusesAnEntryOfAnotherTable) {
  LockedHashTable* other = hashTableCreate(15);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(hashTableInsert(other, 9, 1, "o", 1), kStatusSuccess);
  ASSERT_EQ(insert("t", 1), kStatusSuccess);
  HashTableEntry* foreign = hashTableNext(other, nullptr);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(hashTableNext(table_, foreign), nullptr);
  EXPECT_EQ(foreign->refCount, 2u);  // kept its reference
  EXPECT_EQ(hashTableNext(other, foreign), nullptr);  // end: released
  EXPECT_EQ(foreign->refCount, 1u);
  EXPECT_EQ(hashTableClear(other), kStatusSuccess);
  EXPECT_EQ(hashTableCount(other), 0u);
  EXPECT_EQ(hashTableDestroy(other), kStatusSuccess);
}

TEST_F(HashTableTest, ClearFreesOnlyUnheldEntries) {
  ASSERT_EQ(insert("a", 1), kStatusSuccess);
  ASSERT_EQ(insert("b", 2), kStatusSuccess);
  HashTableEntry* held = lookupRef("b");
  ASSERT_EQ(hashTableClear(table_), kStatusSuccess);
  EXPECT_EQ(hashTableCount(table_), 1u);
  EXPECT_EQ(lookup("a"), 0u);
  EXPECT_EQ(lookup("b"), 2u);
  ASSERT_EQ(hashTableEntryRelease(held), kStatusSuccess);
  EXPECT_EQ(hashTableCount(table_), 0u);
  EXPECT_EQ(hashTableClear(nullptr), kStatusFail);
}

}  // namespace
