// Attribute schemas: which attributes a serialised attribute list may or must
// hold, how often, of what kind and length, and under which condition.
//
// A schema is itself an attribute list: one attribute per definition, whose
// identifier is the property identifier and whose value is the serialised
// definition (see the kTlvDefinition* identifiers). Property identifier
// 0x8888 is the wildcard: its definitions apply to every attribute without an
// applicable definition of its own. Values of the nested type are attribute
// lists checked against a nested schema, and a built-in schema of schemas
// checks that a schema is well made.
//
// Validation only reads. Building a schema's serialised form fills a cache, so
// a schema must not be serialised for the first time from two threads at once;
// the built-in schemas are complete when their accessors return. Owned by the
// core utilities.
#pragma once

#include <cstdint>

#include "base/tlv/tlv_attribute.h"

constexpr uint16_t kTlvSchemaWildcard = 0x8888;

// Identifiers of the attributes of one definition (4-byte numbers unless noted).
constexpr uint16_t kTlvDefinitionOccurrence = 0;
constexpr uint16_t kTlvDefinitionTypeCode = 1;
constexpr uint16_t kTlvDefinitionMinLength = 2;
constexpr uint16_t kTlvDefinitionMaxLength = 3;
constexpr uint16_t kTlvDefinitionNestedSchema = 4;  // bytes: serialised nested schema
constexpr uint16_t kTlvDefinitionConditionId = 5;
constexpr uint16_t kTlvDefinitionConditionValue = 6;

enum propertyOccurrence : uint32_t {
  kOccurrenceAtMostOnce = 0,
  kOccurrenceExactlyOnce = 1,
  kOccurrenceAny = 2,
  kOccurrenceAtLeastOnce = 3,
};

enum propertyTypeCode : uint32_t {
  kPropertyTypeNone = 0,
  kPropertyTypeBytes = 1,
  kPropertyTypeNested = 2,
  kPropertyTypeCallback = 3,
  kPropertyTypeUInt32 = 4,
  kPropertyTypeString = 5,
  kPropertyTypeWideString = 6,
  kPropertyTypeNumber = 7,  // four-byte number, as 4
  kPropertyTypeUInt64 = 8,
};

// How a definition's condition is stated.
enum TlvConditionMode : uint32_t {
  kConditionNone = 0,     // always applies
  kConditionPresent = 1,  // applies when the data holds the condition identifier
  kConditionEquals = 2,   // ... holding a 4-byte number equal to the condition value
};

// Per-attribute check of type code 3 (and of the callback-checked default):
// accepts the attribute when bit 0 of the result is set.
using TlvSchemaCallback = uint32_t (*)(const TlvAttribute& attribute, const TlvBuffer& data, void* context);

class TlvSchema {
 public:
  TlvSchema() = default;
  // A schema read from its serialised form (an owning copy is kept).
  explicit TlvSchema(const TlvBuffer& serialized);
  TlvSchema(const TlvSchema&) = delete;
  TlvSchema& operator=(const TlvSchema&) = delete;

  // Stores, for strings, the lengths in bytes with terminator; min and max
  // count characters there. See the type-code table in tlv_schema.cpp.
  void addProperty(uint16_t property, uint32_t conditionMode, uint16_t conditionId, uint32_t conditionValue,
                   uint32_t occurrence, uint32_t typeCode, uint32_t minLength, uint32_t maxLength);
  // A definition of type code 2 carrying `nested`'s serialised form.
  void addNestedProperty(uint16_t property, uint32_t conditionMode, uint16_t conditionId,
                         uint32_t conditionValue, uint32_t occurrence, const TlvSchema& nested);
  // Adds every definition of `source` (a serialised schema) with the
  // condition appended (a definition that already has one keeps its own).
  void addConditionalCopy(uint32_t conditionMode, uint16_t conditionId, uint32_t conditionValue,
                          const TlvBuffer& source);

  // The definitions as a serialised list, rebuilt when definitions were added.
  const TlvBuffer& serialized() const;

 private:
  void addDefinition(uint16_t property, TlvAttributeList& definition, uint32_t conditionMode,
                     uint16_t conditionId, uint32_t conditionValue);

  mutable bool cached_ = false;
  mutable TlvBuffer serialized_;
  TlvAttributeList definitions_;
};

// True when walking the list finds every field whole (an empty list is).
bool tlvSchemaIsWellFormed(const TlvBuffer& list);

// Checks a serialised attribute list against the schema. The callback is
// optional (needed by type code 3).
bool tlvSchemaValidate(const TlvSchema& schema, const TlvBuffer& data, TlvSchemaCallback callback,
                       void* context);

// The schema's serialised form validated against the schema of schemas, with
// tlvSchemaCheckNestedSchema as the callback.
bool tlvSchemaIsValidSchema(const TlvSchema& schema);

// Accepts any attribute but identifier 4, and identifier 4 when its value,
// read as a schema, is itself a valid schema.
uint32_t tlvSchemaCheckNestedSchema(const TlvAttribute& attribute, const TlvBuffer& data, void* context);

// The built-in schemas, alive until exit.
const TlvSchema& tlvAnyAttributeSchema();
const TlvSchema& tlvAnyAttributeCheckedSchema();
const TlvSchema& tlvSchemaOfSchemas();
