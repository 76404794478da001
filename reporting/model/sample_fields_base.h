// SampleFieldsBase: the base of the field sets, whose declared field names
// are the keys of the events the reporting server receives. toDictionary
// turns the stored fields of one object into the named values of an event.
//
// In place of run-time reflection each field-set class publishes its field
// table: ownFields lists the fields its own class declares, in declaration
// order, with their exact declared names; directBaseFields lists those of its
// direct base class (only the adapter field sets have one that declares
// fields). Fields further up are never walked.
//
// Field sets are built, converted and dropped on the pipeline's serial queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reporting/model/reporting_sample.h"

namespace krv::reporting {

// Collects the stored fields of one class level: each with its name, and its
// value as an AnyCodable that carries the value's own type, or nothing for
// an absent optional.
class FieldTable {
 public:
  struct Field {
    std::string_view name;
    std::optional<support::AnyCodable> value;  // nothing: absent
  };

  void add(std::string_view name, const std::optional<std::string>& value);
  void add(std::string_view name, const std::optional<int64_t>& value);
  void add(std::string_view name, const std::optional<int32_t>& value);
  void add(std::string_view name, const std::optional<uint64_t>& value);
  void add(std::string_view name, const std::optional<bool>& value);
  void add(std::string_view name, const std::optional<support::Decimal>& value);
  void add(std::string_view name, const std::optional<std::vector<int32_t>>& value);
  // A field that is not optional (always present).
  void add(std::string_view name, bool value);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

class SampleFieldsBase {
 public:
  virtual ~SampleFieldsBase() = default;

  // One entry per stored field of the object's own class, then those of its
  // direct base class (a key in both takes the base class's value). The key
  // is `prefix` followed directly by the field name (no separator is added),
  // or the name alone. An absent field is left out, or, with `includeNulls`,
  // stored as an AnyCodable without value or type (written as null).
  virtual FieldsDictionary toDictionary(const std::optional<std::string>& prefix, bool includeNulls) const;

 protected:
  virtual void ownFields(FieldTable& table) const = 0;
  virtual void directBaseFields(FieldTable&) const {}

  // The walk over one class level's fields.
  static FieldsDictionary getPropertiesFromMirror(const FieldTable& table, const std::optional<std::string>& prefix,
                                                  bool includeNulls);
};

}  // namespace krv::reporting
