#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/tlv/tlv_schema.h"

namespace {

// Validation only reads: once a schema's serialised form is built, any number
// of threads may validate against it and against the built-in schemas.
TEST(TlvSchemaConcurrency, ConcurrentValidationReadsOnly) {
  TlvSchema inner;
  inner.addProperty(1, kConditionNone, 0, 0, kOccurrenceExactlyOnce, kPropertyTypeUInt32, 0, 0);
  TlvSchema schema;
  schema.addNestedProperty(5, kConditionNone, 0, 0, kOccurrenceAtLeastOnce, inner);
  schema.addProperty(6, kConditionPresent, 5, 0, kOccurrenceAny, kPropertyTypeString, 0, 16);
  schema.serialized();

  TlvAttributeList nested;
  nested.addUInt32(1, 7);
  TlvAttributeList list;
  list.addBuffer(5, nested.serialize()).addString(6, "name");
  const TlvBuffer data = list.serialize();

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!tlvSchemaValidate(schema, data, nullptr, nullptr)) ++failures;
        if (!tlvSchemaIsValidSchema(schema)) ++failures;
        if (!tlvSchemaValidate(tlvAnyAttributeSchema(), data, nullptr, nullptr)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
