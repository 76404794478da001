#include "base/tlv/tlv_schema.h"

#include <algorithm>

// Lengths stored by addProperty, per type code (min and max are the caller's):
//   0 none: 0..0          1 bytes: min..max        2 nested: 0..0
//   3 callback: min..max  4, 7 four-byte: 4..4     8 eight-byte: 8..8
//   5 string: min(min,65534)+1 .. min(max(min,max),65534)+1
//   6 UTF-16: min(min,65534)*2+2 .. max(min,max)*2+2, 131070 from 65534 on
//   other: min..max

namespace {

constexpr uint32_t kMaxStringChars = 65534;
constexpr uint32_t kMaxWideStringBytes = 131070;
// Nested schemas are followed at most this deep; deeper data is refused
// rather than recursing without bound over bytes from outside.
constexpr int kMaxNesting = 32;

thread_local int tNesting = 0;

struct NestingGuard {
  NestingGuard() { ++tNesting; }
  ~NestingGuard() { --tNesting; }
  bool tooDeep() const { return tNesting > kMaxNesting; }
};

TlvBuffer view(const TlvBuffer& bytes) { return TlvBuffer(bytes.data(), bytes.size(), false); }

// Calls `visit` for every attribute of `list` whose identifier is exactly
// `identifier` (0xFFFF is an identifier here, not the every-field filter), or
// for every attribute when `any` is set, until it returns false.
template <typename Visit>
void forEachExact(const TlvBuffer& list, uint32_t identifier, bool any, Visit visit) {
  struct Walk {
    uint32_t identifier;
    bool any;
    Visit* visit;
  } walk{identifier, any, &visit};
  tlvForEachAttribute(
      list,
      [](const TlvAttribute& attribute, void* ctx) {
        auto* w = static_cast<Walk*>(ctx);
        if (!w->any && attribute.identifier() != w->identifier) return 1;
        return (*w->visit)(attribute) ? 1 : 0;
      },
      &walk, kTlvAnyIdentifier);
}

uint32_t countExact(const TlvBuffer& list, uint32_t identifier, bool any = false) {
  uint32_t n = 0;
  forEachExact(list, identifier, any, [&n](const TlvAttribute&) {
    ++n;
    return true;
  });
  return n;
}

uint32_t numberOf(const TlvBuffer& definition, uint16_t identifier) {
  return tlvFindAttribute(definition, identifier).getUInt32();
}

bool isFourByteNumber(const TlvAttribute& attribute) {
  return !attribute.isEmpty() && attribute.size() == 4;
}

bool conditionHolds(const TlvBuffer& definition, const TlvBuffer& data) {
  const TlvAttribute condition = tlvFindAttribute(definition, kTlvDefinitionConditionId);
  if (condition.isEmpty()) return true;
  const uint32_t c = condition.getUInt32();
  const bool any = c == kTlvSchemaWildcard;
  if (countExact(data, c, any) == 0) return false;

  const TlvAttribute wanted = tlvFindAttribute(definition, kTlvDefinitionConditionValue);
  if (wanted.isEmpty()) return true;
  const uint32_t value = wanted.getUInt32();
  bool found = false;
  forEachExact(data, c, any, [&](const TlvAttribute& attribute) {
    found = attribute.size() == 4 && attribute.getUInt32() == value;
    return !found;
  });
  return found;
}

// The first definition of `property` whose condition holds for `data`, as a
// view of the schema's bytes; empty when there is none.
TlvAttribute findDefinition(const TlvBuffer& schema, uint16_t property, const TlvBuffer& data) {
  TlvAttribute found;
  if (property == kTlvAnyIdentifier || !tlvSchemaIsWellFormed(schema)) return found;
  forEachExact(schema, property, false, [&](const TlvAttribute& definition) {
    if (!conditionHolds(definition.value(), data)) return true;
    found = definition;
    return false;
  });
  return found;
}

bool checkRequired(const TlvBuffer& definition) {
  const uint32_t occurrence = numberOf(definition, kTlvDefinitionOccurrence);
  return occurrence == kOccurrenceExactlyOnce || occurrence == kOccurrenceAtLeastOnce;
}

bool validateBytes(const TlvBuffer& schema, const TlvBuffer& data, TlvSchemaCallback callback, void* context);

bool checkAttribute(const TlvAttribute& attribute, const TlvBuffer& definition, const TlvBuffer& data,
                    TlvSchemaCallback callback, void* context) {
  const uint32_t occurrence = numberOf(definition, kTlvDefinitionOccurrence);
  if (occurrence != kOccurrenceAny) {
    const uint32_t n = countExact(data, attribute.identifier());
    if (occurrence == kOccurrenceAtMostOnce && n > 1) return false;
    if (occurrence == kOccurrenceExactlyOnce && n != 1) return false;
    if (occurrence == kOccurrenceAtLeastOnce && n < 1) return false;
  }
  const TlvAttribute minLength = tlvFindAttribute(definition, kTlvDefinitionMinLength);
  if (isFourByteNumber(minLength) && attribute.size() < minLength.getUInt32()) return false;
  const TlvAttribute maxLength = tlvFindAttribute(definition, kTlvDefinitionMaxLength);
  if (!maxLength.isEmpty() && attribute.size() > maxLength.getUInt32()) return false;

  switch (numberOf(definition, kTlvDefinitionTypeCode)) {
    case kPropertyTypeNested: {
      const TlvAttribute nested = tlvFindAttribute(definition, kTlvDefinitionNestedSchema);
      return validateBytes(view(nested.value()), view(attribute.value()), callback, context);
    }
    case kPropertyTypeCallback:
      return callback && (callback(attribute, data, context) & 1) != 0;
    case kPropertyTypeString:
      return attribute.isString();
    case kPropertyTypeWideString:
      return attribute.isWideString();
    default:
      return true;
  }
}

bool validateBytes(const TlvBuffer& schema, const TlvBuffer& data, TlvSchemaCallback callback, void* context) {
  NestingGuard nesting;
  if (nesting.tooDeep()) return false;
  if (!tlvSchemaIsWellFormed(schema)) return false;
  if (schema.size() == 0) {
    const TlvSchema& fallback = callback ? tlvAnyAttributeCheckedSchema() : tlvAnyAttributeSchema();
    return validateBytes(view(fallback.serialized()), data, callback, context);
  }

  // First pass: every attribute of the data meets its applicable definition.
  struct FirstPass {
    const TlvBuffer* schema;
    const TlvBuffer* data;
    TlvSchemaCallback callback;
    void* context;
    uint32_t wildcardCovered;
    bool valid;
  } pass{&schema, &data, callback, context, 0, true};
  tlvForEachAttribute(
      data,
      [](const TlvAttribute& attribute, void* ctx) {
        auto* p = static_cast<FirstPass*>(ctx);
        TlvAttribute definition = findDefinition(*p->schema, attribute.identifier(), *p->data);
        if (definition.isEmpty()) {
          definition = findDefinition(*p->schema, kTlvSchemaWildcard, *p->data);
          if (definition.isEmpty()) {
            p->valid = false;
            return 0;
          }
          ++p->wildcardCovered;
        }
        if (!checkAttribute(attribute, definition.value(), *p->data, p->callback, p->context)) {
          p->valid = false;
          return 0;
        }
        return 1;
      },
      &pass, kTlvAnyIdentifier);
  if (!pass.valid) return false;

  // Second pass: every required property is present.
  struct SecondPass {
    const FirstPass* first;
    uint32_t previous;
    bool valid;
  } required{&pass, 0x10000, true};
  tlvForEachAttribute(
      schema,
      [](const TlvAttribute& entry, void* ctx) {
        auto* r = static_cast<SecondPass*>(ctx);
        const uint16_t property = entry.identifier();
        if (property == r->previous) return 1;
        r->previous = property;
        const TlvAttribute definition = findDefinition(*r->first->schema, property, *r->first->data);
        if (definition.isEmpty() || !checkRequired(definition.value())) return 1;
        const bool present = property == kTlvSchemaWildcard
                                 ? r->first->wildcardCovered > 0
                                 : countExact(*r->first->data, property) > 0;
        if (!present) {
          r->valid = false;
          return 0;
        }
        return 1;
      },
      &required, kTlvAnyIdentifier);
  return required.valid;
}

void appendCondition(TlvAttributeList& definition, uint32_t conditionMode, uint16_t conditionId,
                     uint32_t conditionValue) {
  if (conditionMode != kConditionNone) definition.addUInt32(kTlvDefinitionConditionId, conditionId);
  if (conditionMode == kConditionEquals) definition.addUInt32(kTlvDefinitionConditionValue, conditionValue);
}

}  // namespace

TlvSchema::TlvSchema(const TlvBuffer& serialized)
    : cached_(true), serialized_(serialized.data(), serialized.size(), true) {}

void TlvSchema::addDefinition(uint16_t property, TlvAttributeList& definition, uint32_t conditionMode,
                              uint16_t conditionId, uint32_t conditionValue) {
  appendCondition(definition, conditionMode, conditionId, conditionValue);
  definitions_.addBuffer(property, definition.serialize());
  cached_ = false;
}

void TlvSchema::addProperty(uint16_t property, uint32_t conditionMode, uint16_t conditionId,
                            uint32_t conditionValue, uint32_t occurrence, uint32_t typeCode, uint32_t minLength,
                            uint32_t maxLength) {
  uint32_t lo = minLength;
  uint32_t hi = maxLength;
  const uint32_t widest = std::max(minLength, maxLength);
  switch (typeCode) {
    case kPropertyTypeNone:
    case kPropertyTypeNested:
      lo = hi = 0;
      break;
    case kPropertyTypeUInt32:
    case kPropertyTypeNumber:
      lo = hi = 4;
      break;
    case kPropertyTypeUInt64:
      lo = hi = 8;
      break;
    case kPropertyTypeString:
      lo = std::min(minLength, kMaxStringChars) + 1;
      hi = std::min(widest, kMaxStringChars) + 1;
      break;
    case kPropertyTypeWideString:
      lo = std::min(minLength, kMaxStringChars) * 2 + 2;
      hi = widest >= kMaxStringChars ? kMaxWideStringBytes : widest * 2 + 2;
      break;
    default:
      break;
  }
  TlvAttributeList definition;
  definition.addUInt32(kTlvDefinitionOccurrence, occurrence)
      .addUInt32(kTlvDefinitionTypeCode, typeCode)
      .addUInt32(kTlvDefinitionMinLength, lo)
      .addUInt32(kTlvDefinitionMaxLength, hi);
  addDefinition(property, definition, conditionMode, conditionId, conditionValue);
}

void TlvSchema::addNestedProperty(uint16_t property, uint32_t conditionMode, uint16_t conditionId,
                                  uint32_t conditionValue, uint32_t occurrence, const TlvSchema& nested) {
  TlvAttributeList definition;
  definition.addUInt32(kTlvDefinitionOccurrence, occurrence)
      .addUInt32(kTlvDefinitionTypeCode, kPropertyTypeNested)
      .addBuffer(kTlvDefinitionNestedSchema, nested.serialized());
  addDefinition(property, definition, conditionMode, conditionId, conditionValue);
}

void TlvSchema::addConditionalCopy(uint32_t conditionMode, uint16_t conditionId, uint32_t conditionValue,
                                   const TlvBuffer& source) {
  struct Copy {
    TlvSchema* target;
    uint32_t mode;
    uint16_t id;
    uint32_t value;
  } copy{this, conditionMode, conditionId, conditionValue};
  tlvForEachAttribute(
      source,
      [](const TlvAttribute& entry, void* ctx) {
        auto* c = static_cast<Copy*>(ctx);
        TlvAttributeList definition(entry.value());
        c->target->addDefinition(entry.identifier(), definition, c->mode, c->id, c->value);
        return 1;
      },
      &copy, kTlvAnyIdentifier);
}

const TlvBuffer& TlvSchema::serialized() const {
  if (!cached_) {
    serialized_ = definitions_.serialize();
    cached_ = true;
  }
  return serialized_;
}

bool tlvSchemaIsWellFormed(const TlvBuffer& list) {
  return tlvEnumFields(
             list.data(), list.size(), kTlvAnyIdentifier,
             [](uint16_t, uint16_t, const uint8_t*, void*) -> uint32_t { return 1; }, nullptr) == kStatusSuccess;
}

bool tlvSchemaValidate(const TlvSchema& schema, const TlvBuffer& data, TlvSchemaCallback callback,
                       void* context) {
  return validateBytes(view(schema.serialized()), data, callback, context);
}

bool tlvSchemaIsValidSchema(const TlvSchema& schema) {
  return tlvSchemaValidate(tlvSchemaOfSchemas(), schema.serialized(), tlvSchemaCheckNestedSchema, nullptr);
}

uint32_t tlvSchemaCheckNestedSchema(const TlvAttribute& attribute, const TlvBuffer&, void* context) {
  if (attribute.identifier() != kTlvDefinitionNestedSchema) return 1;
  return validateBytes(view(tlvSchemaOfSchemas().serialized()), view(attribute.value()),
                       tlvSchemaCheckNestedSchema, context)
             ? 1
             : 0;
}

namespace {

void addWildcard(TlvSchema& schema, uint32_t typeCode) {
  schema.addProperty(kTlvSchemaWildcard, kConditionNone, 0, 0, kOccurrenceAny, typeCode, 0, 0xFFFF);
  schema.serialized();
}

// The shape of one definition.
void buildDefinitionSchema(TlvSchema& d) {
  for (uint16_t id : {kTlvDefinitionOccurrence, kTlvDefinitionTypeCode, kTlvDefinitionMinLength,
                      kTlvDefinitionMaxLength, kTlvDefinitionConditionId}) {
    d.addProperty(id, kConditionNone, 0, 0, kOccurrenceAtMostOnce, kPropertyTypeNumber, 0, 0);
  }
  d.addProperty(kTlvDefinitionConditionValue, kConditionPresent, kTlvDefinitionConditionId, 0,
                kOccurrenceAtMostOnce, kPropertyTypeNumber, 0, 0);
  d.addProperty(kTlvDefinitionNestedSchema, kConditionEquals, kTlvDefinitionTypeCode, kPropertyTypeNested,
                kOccurrenceExactlyOnce, kPropertyTypeCallback, 0, 0xFFFF);
}

}  // namespace

// Each built-in schema is a function-local static: built once (thread-safe),
// complete with its serialised form before the accessor returns, destroyed at
// exit. The initialiser at the end of this file builds them before main.
const TlvSchema& tlvAnyAttributeSchema() {
  static const TlvSchema* schema = [] {
    static TlvSchema s;
    addWildcard(s, kPropertyTypeBytes);
    return &s;
  }();
  return *schema;
}

const TlvSchema& tlvAnyAttributeCheckedSchema() {
  static const TlvSchema* schema = [] {
    static TlvSchema s;
    addWildcard(s, kPropertyTypeCallback);
    return &s;
  }();
  return *schema;
}

const TlvSchema& tlvSchemaOfSchemas() {
  static const TlvSchema* schema = [] {
    TlvSchema definitionShape;
    buildDefinitionSchema(definitionShape);
    static TlvSchema s;
    s.addNestedProperty(kTlvSchemaWildcard, kConditionNone, 0, 0, kOccurrenceAny, definitionShape);
    s.serialized();
    return &s;
  }();
  return *schema;
}

namespace {
[[maybe_unused]] const bool kBuiltInSchemasReady =
    (tlvAnyAttributeSchema(), tlvAnyAttributeCheckedSchema(), tlvSchemaOfSchemas(), true);
}  // namespace
