#include "base/tlv/tlv_schema.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

uint32_t rejectAll(const TlvAttribute&, const TlvBuffer&, void*) { return 0; }
uint32_t acceptAll(const TlvAttribute&, const TlvBuffer&, void*) { return 1; }

TlvBuffer serialize(const TlvAttributeList& list) { return list.serialize(); }

TEST(TlvSchema, EmptySchemaUsesTheDefaults) {
  TlvSchema empty;
  TlvAttributeList data;
  data.addUInt32(1, 1).addString(9, "x");
  EXPECT_TRUE(tlvSchemaValidate(empty, serialize(data), nullptr, nullptr));
  EXPECT_FALSE(tlvSchemaValidate(empty, serialize(data), rejectAll, nullptr));
  EXPECT_TRUE(tlvSchemaValidate(empty, TlvBuffer(), rejectAll, nullptr));
  EXPECT_TRUE(tlvSchemaValidate(empty, serialize(data), acceptAll, nullptr));
}

TEST(TlvSchema, ExactlyOnceFourByteNumber) {
  TlvSchema schema;
  schema.addProperty(1, kConditionNone, 0, 0, kOccurrenceExactlyOnce, kPropertyTypeUInt32, 0, 0);

  struct Case {
    const char* name;
    TlvAttributeList data;
    bool valid;
  };
  std::vector<Case> cases(4);
  cases[0].name = "empty";
  cases[0].valid = false;
  cases[1].name = "one u32";
  cases[1].data.addUInt32(1, 7);
  cases[1].valid = true;
  cases[2].name = "two bytes";
  cases[2].data.add(TlvAttribute(1, uint16_t{7}));
  cases[2].valid = false;
  cases[3].name = "twice";
  cases[3].data.addUInt32(1, 7).addUInt32(1, 8);
  cases[3].valid = false;
  for (const Case& c : cases) {
    EXPECT_EQ(tlvSchemaValidate(schema, serialize(c.data), nullptr, nullptr), c.valid) << c.name;
  }
}

TEST(TlvSchema, UndefinedAttributeWithoutWildcardIsInvalid) {
  TlvSchema schema;
  schema.addProperty(1, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeBytes, 0, 10);
  TlvAttributeList data;
  data.addString(2, "x");
  EXPECT_FALSE(tlvSchemaValidate(schema, serialize(data), nullptr, nullptr));

  schema.addProperty(kTlvSchemaWildcard, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeString, 0, 3);
  EXPECT_TRUE(tlvSchemaValidate(schema, serialize(data), nullptr, nullptr));
  TlvAttributeList tooLong;
  tooLong.addString(2, "abcd");
  EXPECT_FALSE(tlvSchemaValidate(schema, serialize(tooLong), nullptr, nullptr));
}

TEST(TlvSchema, RequiredWildcardNeedsACoveredAttribute) {
  TlvSchema schema;
  schema.addProperty(1, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeBytes, 0, 10);
  schema.addProperty(kTlvSchemaWildcard, kConditionNone, 0, 0, kOccurrenceAtLeastOnce, kPropertyTypeBytes, 0, 10);
  TlvAttributeList onlyOne;
  onlyOne.addString(1, "x");
  EXPECT_FALSE(tlvSchemaValidate(schema, serialize(onlyOne), nullptr, nullptr));
  onlyOne.addString(5, "y");
  EXPECT_TRUE(tlvSchemaValidate(schema, serialize(onlyOne), nullptr, nullptr));
}

TEST(TlvSchema, StoredLengthsForStrings) {
  TlvSchema schema;
  schema.addProperty(1, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeString, 10, 10);
  schema.addProperty(2, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeWideString, 1, 70000);
  schema.addProperty(3, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeWideString, 2, 3);
  schema.addProperty(4, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeString, 70000, 5);
  const TlvBuffer& s = schema.serialized();
  struct Case {
    uint16_t property;
    uint32_t min;
    uint32_t max;
  };
  for (const Case& c : {Case{1, 11, 11}, Case{2, 4, 131070}, Case{3, 6, 8}, Case{4, 65535, 65535}}) {
    const TlvAttribute definition = tlvFindAttribute(s, c.property);
    EXPECT_EQ(tlvFindAttribute(definition.value(), kTlvDefinitionMinLength).getUInt32(), c.min) << c.property;
    EXPECT_EQ(tlvFindAttribute(definition.value(), kTlvDefinitionMaxLength).getUInt32(), c.max) << c.property;
  }
}

TEST(TlvSchema, StringRules) {
  TlvSchema schema;
  schema.addProperty(1, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeString, 0, 10);
  schema.addProperty(2, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeWideString, 0, 10);
  TlvAttributeList good;
  good.addString(1, "abc").add(TlvAttribute(2, u"abc"));
  EXPECT_TRUE(tlvSchemaValidate(schema, serialize(good), nullptr, nullptr));
  TlvAttributeList unterminated;
  unterminated.addBytes(1, 3, "abc", true);
  EXPECT_FALSE(tlvSchemaValidate(schema, serialize(unterminated), nullptr, nullptr));
  TlvAttributeList oddWide;
  oddWide.addBytes(2, 3, "a\0\0", true);
  EXPECT_FALSE(tlvSchemaValidate(schema, serialize(oddWide), nullptr, nullptr));
}

TEST(TlvSchema, ConditionOnAValue) {
  TlvSchema schema;
  schema.addProperty(7, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeUInt32, 0, 0);
  // Property 8 may only appear when attribute 7 holds 1.
  schema.addProperty(8, kConditionEquals, 7, 1, kOccurrenceAny, kPropertyTypeBytes, 0, 16);

  struct Case {
    const char* name;
    bool has7;
    uint32_t value7;
    bool valid;
  };
  for (const Case& c : {Case{"7 holds 1", true, 1, true}, Case{"7 holds 2", true, 2, false},
                        Case{"no 7", false, 0, false}}) {
    TlvAttributeList data;
    if (c.has7) data.addUInt32(7, c.value7);
    data.addString(8, "x");
    EXPECT_EQ(tlvSchemaValidate(schema, serialize(data), nullptr, nullptr), c.valid) << c.name;
  }
}

TEST(TlvSchema, FirstApplicableDefinitionWins) {
  TlvSchema schema;
  schema.addProperty(1, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeUInt32, 0, 0);
  schema.addProperty(2, kConditionPresent, 1, 0, kOccurrenceAny, kPropertyTypeUInt32, 0, 0);
  schema.addProperty(2, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeString, 0, 10);
  TlvAttributeList numeric;
  numeric.addUInt32(1, 0).addUInt32(2, 5);
  EXPECT_TRUE(tlvSchemaValidate(schema, serialize(numeric), nullptr, nullptr));
  TlvAttributeList text;
  text.addString(2, "ab");
  EXPECT_TRUE(tlvSchemaValidate(schema, serialize(text), nullptr, nullptr));
  text.addUInt32(1, 0);  // now the number rule applies to 2
  EXPECT_FALSE(tlvSchemaValidate(schema, serialize(text), nullptr, nullptr));
}

TEST(TlvSchema, NestedListsAndCallbacks) {
  TlvSchema inner;
  inner.addProperty(1, kConditionNone, 0, 0, kOccurrenceExactlyOnce, kPropertyTypeUInt32, 0, 0);
  TlvSchema outer;
  outer.addNestedProperty(5, kConditionNone, 0, 0, kOccurrenceExactlyOnce, inner);
  outer.addProperty(6, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeCallback, 0, 100);

  TlvAttributeList good;
  good.addUInt32(1, 3);
  TlvAttributeList data;
  data.addBuffer(5, good.serialize());
  EXPECT_TRUE(tlvSchemaValidate(outer, serialize(data), nullptr, nullptr));

  TlvAttributeList bad;
  bad.addString(1, "x");
  TlvAttributeList badData;
  badData.addBuffer(5, bad.serialize());
  EXPECT_FALSE(tlvSchemaValidate(outer, serialize(badData), nullptr, nullptr));

  data.addString(6, "cb");
  EXPECT_FALSE(tlvSchemaValidate(outer, serialize(data), nullptr, nullptr));  // type 3 without callback
  EXPECT_TRUE(tlvSchemaValidate(outer, serialize(data), acceptAll, nullptr));
  int calls = 0;
  EXPECT_FALSE(tlvSchemaValidate(
      outer, serialize(data),
      [](const TlvAttribute& a, const TlvBuffer&, void* c) -> uint32_t {
        ++*static_cast<int*>(c);
        return a.identifier() == 6 ? 2u : 1u;  // bit 0 clear: rejected
      },
      &calls));
  EXPECT_EQ(calls, 1);
}

TEST(TlvSchema, ConditionalCopy) {
  TlvSchema base;
  base.addProperty(10, kConditionNone, 0, 0, kOccurrenceExactlyOnce, kPropertyTypeUInt32, 0, 0);
  TlvSchema schema;
  schema.addProperty(1, kConditionNone, 0, 0, kOccurrenceAtMostOnce, kPropertyTypeUInt32, 0, 0);
  schema.addConditionalCopy(kConditionEquals, 1, 4, base.serialized());

  TlvAttributeList mode4;
  mode4.addUInt32(1, 4);
  EXPECT_FALSE(tlvSchemaValidate(schema, serialize(mode4), nullptr, nullptr));  // 10 now required
  mode4.addUInt32(10, 0);
  EXPECT_TRUE(tlvSchemaValidate(schema, serialize(mode4), nullptr, nullptr));
  TlvAttributeList mode3;
  mode3.addUInt32(1, 3);
  EXPECT_TRUE(tlvSchemaValidate(schema, serialize(mode3), nullptr, nullptr));
  mode3.addUInt32(10, 0);
  EXPECT_FALSE(tlvSchemaValidate(schema, serialize(mode3), nullptr, nullptr));  // 10 has no rule
}

TEST(TlvSchema, SchemaOfSchemas) {
  TlvSchema inner;
  inner.addProperty(1, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeString, 0, 8);
  TlvSchema schema;
  schema.addProperty(1, kConditionPresent, 2, 0, kOccurrenceExactlyOnce, kPropertyTypeUInt32, 0, 0);
  schema.addProperty(3, kConditionEquals, 2, 1, kOccurrenceAny, kPropertyTypeBytes, 0, 10);
  schema.addNestedProperty(2, kConditionNone, 0, 0, kOccurrenceAny, inner);
  EXPECT_TRUE(tlvSchemaIsValidSchema(schema));
  EXPECT_TRUE(tlvSchemaIsValidSchema(TlvSchema()));
  EXPECT_TRUE(tlvSchemaIsValidSchema(tlvSchemaOfSchemas()));

  // Type code 1 carrying a nested schema.
  TlvAttributeList withNested;
  withNested.addUInt32(kTlvDefinitionOccurrence, 0)
      .addUInt32(kTlvDefinitionTypeCode, kPropertyTypeBytes)
      .addBuffer(kTlvDefinitionNestedSchema, inner.serialized());
  TlvAttributeList bad1;
  bad1.addBuffer(1, withNested.serialize());
  EXPECT_FALSE(tlvSchemaIsValidSchema(TlvSchema(bad1.serialize())));

  // A two-byte type code.
  TlvAttributeList shortType;
  shortType.addUInt32(kTlvDefinitionOccurrence, 0).add(TlvAttribute(kTlvDefinitionTypeCode, uint16_t{1}));
  TlvAttributeList bad2;
  bad2.addBuffer(1, shortType.serialize());
  EXPECT_FALSE(tlvSchemaIsValidSchema(TlvSchema(bad2.serialize())));

  // Type code 2 without its nested schema, and with an invalid one.
  TlvAttributeList missingNested;
  missingNested.addUInt32(kTlvDefinitionTypeCode, kPropertyTypeNested);
  TlvAttributeList bad3;
  bad3.addBuffer(1, missingNested.serialize());
  EXPECT_FALSE(tlvSchemaIsValidSchema(TlvSchema(bad3.serialize())));

  TlvAttributeList invalidNested;
  invalidNested.addUInt32(kTlvDefinitionTypeCode, kPropertyTypeNested)
      .addBuffer(kTlvDefinitionNestedSchema, bad2.serialize());
  TlvAttributeList bad4;
  bad4.addBuffer(1, invalidNested.serialize());
  EXPECT_FALSE(tlvSchemaIsValidSchema(TlvSchema(bad4.serialize())));
}

TEST(TlvSchema, MalformedSchemaRejectsEverything) {
  const uint8_t broken[] = {1, 0, 9, 0, 0};
  const TlvSchema schema(TlvBuffer(broken, sizeof broken, false));
  EXPECT_FALSE(tlvSchemaValidate(schema, TlvBuffer(), nullptr, nullptr));
  TlvAttributeList data;
  data.addUInt32(1, 1);
  EXPECT_FALSE(tlvSchemaValidate(schema, serialize(data), nullptr, nullptr));
}

TEST(TlvSchema, MalformedDataTailEndsTheFirstPass) {
  TlvSchema schema;
  schema.addProperty(1, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeUInt32, 0, 0);
  std::vector<uint8_t> wire = {1, 0, 4, 0, 1, 0, 0, 0, 2, 0, 9};
  EXPECT_TRUE(tlvSchemaValidate(schema, TlvBuffer(wire.data(), wire.size(), false), nullptr, nullptr));
}

// Data nested `levels` deep with a schema of the same shape:
// data = { 1: <next level> }, schema = { 1: nested <schema of the next level> }.
bool validateNested(int levels) {
  TlvSchema leaf;
  leaf.addProperty(1, kConditionNone, 0, 0, kOccurrenceAny, kPropertyTypeBytes, 0, 100);
  TlvBuffer schemaBytes(leaf.serialized().data(), leaf.serialized().size(), true);
  TlvBuffer dataBytes;
  for (int level = 0; level < levels; ++level) {
    TlvSchema wrapper;
    wrapper.addNestedProperty(1, kConditionNone, 0, 0, kOccurrenceAny, TlvSchema(schemaBytes));
    schemaBytes = TlvBuffer(wrapper.serialized().data(), wrapper.serialized().size(), true);
    TlvAttributeList data;
    data.addBuffer(1, dataBytes);
    dataBytes = data.serialize();
  }
  return tlvSchemaValidate(TlvSchema(schemaBytes), dataBytes, nullptr, nullptr);
}

TEST(TlvSchema, DeepNestingIsRefused) {
  EXPECT_TRUE(validateNested(5));
  EXPECT_TRUE(validateNested(30));
  EXPECT_FALSE(validateNested(40));
}

}  // namespace
