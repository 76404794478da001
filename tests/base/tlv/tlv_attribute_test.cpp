#include "base/tlv/tlv_attribute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const TlvBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

TEST(TlvBuffer, InlineUpTo16BytesBlockAbove) {
  uint8_t src[17];
  for (int i = 0; i < 17; ++i) src[i] = static_cast<uint8_t>(i + 1);
  TlvBuffer small(src, 16, true);
  EXPECT_TRUE(small.isInline());
  EXPECT_FALSE(small.hasBlock());
  TlvBuffer large(src, 17, true);
  EXPECT_TRUE(large.hasBlock());
  EXPECT_NE(large.data(), src);
  EXPECT_EQ(bytesOf(large), Bytes(src, src + 17));

  TlvBuffer zeroed(uint64_t{5});
  EXPECT_EQ(bytesOf(zeroed), Bytes(5, 0));
}

TEST(TlvBuffer, ReferenceAndNullData) {
  uint8_t src[4] = {1, 2, 3, 4};
  TlvBuffer ref(src, 4, false);
  EXPECT_EQ(ref.data(), src);
  EXPECT_FALSE(ref.owns());
  TlvBuffer emptyRef(src, 0, false);
  EXPECT_EQ(emptyRef.data(), src);  // the pointer is kept for size 0
  TlvBuffer none(nullptr, 9, true);
  EXPECT_EQ(none.size(), 0u);
}

TEST(TlvBuffer, CopyAssignmentOfReferenceSharesBytes) {
  uint8_t src[3] = {1, 2, 3};
  TlvBuffer a(src, 3, false);
  TlvBuffer b;
  b = a;
  src[1] = 9;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(b.data()[1], 9);

  TlvBuffer owning(src, 3, true);
  TlvBuffer c;
  c = owning;
  EXPECT_TRUE(c.owns());
  EXPECT_NE(c.data(), owning.data());
  EXPECT_EQ(bytesOf(c), bytesOf(owning));
}

TEST(TlvBuffer, MoveKeepsInlineBytesAndEmptiesSource) {
  const uint8_t src[20] = {7, 7, 7};
  TlvBuffer small(src, 3, true);
  TlvBuffer moved(std::move(small));
  EXPECT_TRUE(moved.isInline());
  EXPECT_EQ(bytesOf(moved), (Bytes{7, 7, 7}));
  EXPECT_EQ(small.size(), 0u);
  EXPECT_EQ(small.data(), nullptr);

  TlvBuffer large(src, 20, true);
  const uint8_t* block = large.data();
  TlvBuffer target(src, 18, true);
  target = std::move(large);
  EXPECT_EQ(target.data(), block);
  EXPECT_FALSE(large.hasBlock());
  // The self-move is deliberate: assigning a buffer to itself must keep its block.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-move"
  target = std::move(target);
#pragma clang diagnostic pop
  EXPECT_EQ(target.data(), block);
}

TEST(TlvAttribute, NumbersReadBackOnlyAtTheirWidth) {
  const TlvAttribute a(1, uint32_t{0x01000000});
  EXPECT_EQ(a.getUInt32(), 0x01000000u);
  EXPECT_EQ(a.getUInt16(), 0u);
  EXPECT_EQ(a.getUInt64(), 0u);
  EXPECT_EQ(a.getUInt8(), 0u);
  EXPECT_TRUE(a.getBool());
  EXPECT_EQ(TlvAttribute(1, uint8_t{200}).getUInt8(), 200);
  EXPECT_EQ(TlvAttribute(1, uint16_t{60000}).getUInt16(), 60000);
  EXPECT_EQ(TlvAttribute(1, uint64_t{1} << 40).getUInt64(), uint64_t{1} << 40);
  EXPECT_FALSE(TlvAttribute(1, uint32_t{0}).getBool());
  // Only the first four bytes count.
  EXPECT_FALSE(TlvAttribute(1, uint64_t{1} << 40).getBool());
  EXPECT_FALSE(TlvAttribute().getBool());
}

TEST(TlvAttribute, Strings) {
  const TlvAttribute absent(2, static_cast<const char*>(nullptr));
  EXPECT_EQ(bytesOf(absent.value()), Bytes{0});
  EXPECT_TRUE(absent.isString());
  EXPECT_STREQ(absent.getString(), "");

  const TlvAttribute text(2, "ab");
  EXPECT_EQ(bytesOf(text.value()), (Bytes{'a', 'b', 0}));
  EXPECT_STREQ(text.getString(), "ab");
  EXPECT_EQ(bytesOf(TlvAttribute(2, std::string("ab")).value()), (Bytes{'a', 'b', 0}));

  const TlvAttribute notTerminated(2, "ab", uint64_t{2});
  EXPECT_FALSE(notTerminated.isString());
  EXPECT_STREQ(notTerminated.getString(), "");

  const TlvAttribute wide(3, u"hé");
  EXPECT_EQ(wide.size(), 6u);
  EXPECT_TRUE(wide.isWideString());
  EXPECT_EQ(std::u16string(wide.getWideString()), u"hé");
  EXPECT_EQ(TlvAttribute(3, static_cast<const char16_t*>(nullptr)).size(), 2u);
  EXPECT_EQ(TlvAttribute(3, std::u16string(u"x")).size(), 4u);
  EXPECT_EQ(TlvAttribute(3, std::u32string(U"xy")).size(), 12u);

  const uint8_t odd[3] = {'a', 0, 0};
  EXPECT_FALSE(TlvAttribute(3, odd, uint64_t{3}).isWideString());
  EXPECT_EQ(std::u16string(TlvAttribute(3, odd, uint64_t{3}).getWideString()), u"");
}

TEST(TlvAttribute, FromFieldNeedsTheWholeField) {
  const uint8_t field[7] = {5, 0, 3, 0, 'x', 'y', 'z'};
  const TlvAttribute ref = TlvAttribute::fromField(field, sizeof field, false);
  EXPECT_EQ(ref.identifier(), 5);
  EXPECT_EQ(ref.data(), field + 4);
  const TlvAttribute copy = TlvAttribute::fromField(field, sizeof field, true);
  EXPECT_NE(copy.data(), field + 4);
  EXPECT_EQ(bytesOf(copy.value()), (Bytes{'x', 'y', 'z'}));
  EXPECT_TRUE(TlvAttribute::fromField(field, 6, false).isEmpty());
  EXPECT_TRUE(TlvAttribute::fromField(field, 4, false).isEmpty());
  EXPECT_TRUE(TlvAttribute::fromField(nullptr, 7, false).isEmpty());
  EXPECT_EQ(TlvAttribute::fromField(TlvBuffer(field, 7, false), false).identifier(), 5);
}

TEST(TlvAttribute, CopyConstructionOwnsCopyAssignmentKeepsReference) {
  uint8_t src[2] = {1, 2};
  const TlvAttribute ref(9, uint64_t{2}, src, false);
  const TlvAttribute constructed(ref);
  EXPECT_NE(constructed.data(), src);
  TlvAttribute assigned;
  assigned = ref;
  EXPECT_EQ(assigned.data(), src);
  EXPECT_EQ(assigned.identifier(), 9);
}

TEST(TlvAttribute, Serialize) {
  EXPECT_EQ(bytesOf(TlvAttribute(2, "ab").serialize()), (Bytes{2, 0, 3, 0, 'a', 'b', 0}));
  const TlvBuffer copy = TlvAttribute(2, "ab").copyValue();
  EXPECT_TRUE(copy.owns());
  std::vector<uint8_t> huge(70000);
  EXPECT_EQ(TlvAttribute(1, huge.data(), uint64_t{huge.size()}).serialize().size(), 0u);
}

// (1, u32 5), (2, "ab"): the example list.
const Bytes kExample = {1, 0, 4, 0, 5, 0, 0, 0, 2, 0, 3, 0, 'a', 'b', 0};

TEST(TlvAttributeList, SerializesAndParsesTheExample) {
  TlvAttributeList list;
  list.addUInt32(1, 5).addString(2, "ab");
  EXPECT_EQ(list.serializedSize(), 15u);
  const TlvBuffer serialized = list.serialize();
  EXPECT_EQ(bytesOf(serialized), kExample);

  const TlvBuffer wire(kExample.data(), kExample.size(), false);
  const TlvAttributeList parsed(wire);
  ASSERT_EQ(parsed.count(), 2u);
  EXPECT_EQ(parsed[0].identifier(), 1);
  EXPECT_EQ(parsed[0].getUInt32(), 5u);
  EXPECT_EQ(parsed[0].data(), kExample.data() + 4);  // refers, no copy
  EXPECT_STREQ(parsed[1].getString(), "ab");
  EXPECT_EQ(parsed[1].data(), kExample.data() + 12);
}

TEST(TlvAttributeList, ParsingSkipsReservedFieldsAndMalformedTail) {
  const Bytes wire = {1, 0, 1, 0, 7, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0, 3, 0, 9, 0, 1};
  const TlvAttributeList parsed(TlvBuffer(wire.data(), wire.size(), false));
  ASSERT_EQ(parsed.count(), 2u);
  EXPECT_EQ(parsed[0].identifier(), 1);
  EXPECT_EQ(parsed[1].identifier(), 2);
}

TEST(TlvAttributeList, GrowsFromInlineSlotsAndReleases) {
  TlvAttributeList list;
  for (uint16_t i = 0; i < 16; ++i) list.addUInt32(i, i);
  EXPECT_TRUE(list.usesInlineSlots());
  EXPECT_EQ(list.capacity(), 16u);
  list.addUInt32(16, 16);
  EXPECT_FALSE(list.usesInlineSlots());
  EXPECT_EQ(list.capacity(), 32u);
  for (uint16_t i = 0; i < 17; ++i) EXPECT_EQ(list[i].getUInt32(), i);

  list.clear(false);
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.capacity(), 32u);
  list.clear(true);
  EXPECT_TRUE(list.usesInlineSlots());
  EXPECT_EQ(list.capacity(), 16u);
}

TEST(TlvAttributeList, ReserveRounding) {
  struct Case {
    uint32_t n;
    uint32_t capacity;
  };
  for (const Case& c : {Case{16, 16}, Case{17, 32}, Case{31, 32}, Case{32, 48}}) {
    TlvAttributeList list;
    EXPECT_TRUE(list.reserve(c.n));
    EXPECT_EQ(list.capacity(), c.capacity) << c.n;
  }
}

TEST(TlvAttributeList, AddRefusesReservedIdentifier) {
  TlvAttributeList list;
  list.add(TlvAttribute());
  list.add(TlvAttribute(0xFFFF, uint32_t{1}));
  EXPECT_EQ(list.count(), 0u);
}

std::vector<uint16_t> ids(const TlvAttributeList& list) {
  std::vector<uint16_t> out;
  for (const TlvAttribute& a : list) out.push_back(a.identifier());
  return out;
}

TEST(TlvAttributeList, Remove) {
  TlvAttributeList list;
  list.addString(3, "a").addString(3, "b").addString(4, "c").addString(3, "d");
  TlvAttributeList firstOnly(list);
  firstOnly.remove(3, false);
  EXPECT_EQ(ids(firstOnly), (std::vector<uint16_t>{3, 4, 3}));
  EXPECT_STREQ(firstOnly[0].getString(), "b");
  list.remove(3, true);
  EXPECT_EQ(ids(list), (std::vector<uint16_t>{4}));
  EXPECT_STREQ(list[0].getString(), "c");
  list.remove(0xFFFF, true);
  EXPECT_EQ(list.count(), 0u);
}

TEST(TlvAttributeList, RemoveIf) {
  TlvAttributeList list;
  for (uint32_t i = 0; i < 20; ++i) list.addUInt32(static_cast<uint16_t>(i), i);
  list.removeIf([](const TlvAttribute& a, void*) { return static_cast<int>(a.getUInt32() % 2); }, nullptr);
  ASSERT_EQ(list.count(), 10u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(list[i].getUInt32(), 2 * i);
}

TEST(TlvAttributeList, SerializeIntoStopsAtFieldThatDoesNotFit) {
  TlvAttributeList list;
  list.addUInt32(1, 1).addUInt32(2, 2).addUInt32(3, 3);
  uint8_t buf[12] = {};
  uint64_t offset = 0;
  EXPECT_EQ(list.serializeInto(buf, sizeof buf, &offset), kStatusMoreData);
  EXPECT_EQ(offset, 16u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[8], 0);

  TlvAttributeList empty;
  offset = 5;
  EXPECT_EQ(empty.serializeInto(buf, sizeof buf, &offset), kStatusSuccess);
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(empty.serialize().size(), 0u);
}

TEST(TlvAttributeList, MovedFromListAllocatesOnNextAdd) {
  TlvAttributeList source;
  source.addString(1, "x");
  TlvAttributeList target(std::move(source));
  EXPECT_EQ(target.count(), 1u);
  EXPECT_STREQ(target[0].getString(), "x");
  EXPECT_EQ(source.count(), 0u);
  EXPECT_EQ(source.capacity(), 0u);
  source.addString(2, "y");
  EXPECT_EQ(source.capacity(), 16u);
  EXPECT_FALSE(source.usesInlineSlots());

  TlvAttributeList grown;
  for (uint16_t i = 0; i < 20; ++i) grown.addUInt32(i, i);
  const TlvAttribute* slots = grown.begin();
  TlvAttributeList assigned;
  assigned.addUInt32(1, 1);
  assigned = std::move(grown);
  EXPECT_EQ(assigned.begin(), slots);
  EXPECT_EQ(assigned.count(), 20u);
}

TEST(TlvAttributeList, CopyKeepsReferences) {
  const TlvBuffer wire(kExample.data(), kExample.size(), false);
  const TlvAttributeList parsed(wire);
  const TlvAttributeList copy(parsed);
  EXPECT_EQ(copy[1].data(), kExample.data() + 12);
  TlvAttributeList assigned;
  assigned.addUInt32(7, 7).addUInt32(8, 8).addUInt32(9, 9);
  assigned = parsed;
  EXPECT_EQ(assigned.count(), 2u);
  EXPECT_EQ(assigned[0].data(), kExample.data() + 4);
}

TEST(TlvSerializedList, FindCountCollectForEach) {
  const Bytes wire = {3, 0, 1, 0, 'a', 4, 0, 0, 0, 3, 0, 2, 0, 'b', 'c'};
  TlvBuffer list(wire.data(), wire.size(), false);
  EXPECT_EQ(tlvCountAttributes(list, 3), 2u);
  EXPECT_EQ(tlvCountAttributes(list, 0xFFFF), 3u);

  const char* text = nullptr;
  {
    const TlvAttribute found = tlvFindAttribute(list, 3);
    EXPECT_EQ(found.data(), wire.data() + 4);
    text = reinterpret_cast<const char*>(found.data());
  }
  EXPECT_EQ(text[0], 'a');  // still valid after the attribute is gone
  EXPECT_EQ(tlvFindAttribute(list, 0xFFFF).identifier(), 3);
  const TlvAttribute missing = tlvFindAttribute(list, 9);
  EXPECT_EQ(missing.identifier(), 0xFFFF);
  EXPECT_EQ(missing.size(), 0u);

  const std::vector<TlvAttribute> all = tlvCollectAttributes(list, 3);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].data(), wire.data() + 13);  // owning copies
  EXPECT_EQ(bytesOf(all[1].value()), (Bytes{'b', 'c'}));

  Bytes broken = wire;
  broken.insert(broken.end(), {3, 0, 9});
  const TlvBuffer bad(broken.data(), broken.size(), false);
  EXPECT_EQ(tlvCountAttributes(bad, 3), 2u);
  int calls = 0;
  EXPECT_EQ(tlvForEachAttribute(bad, [](const TlvAttribute&, void* c) { return ++*static_cast<int*>(c); }, &calls,
                                0xFFFF),
            kStatusFail);
  EXPECT_EQ(calls, 3);
}

}  // namespace
