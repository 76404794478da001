#include "reporting/model/sample_fields_base.h"

namespace krv::reporting {
namespace {

using support::AnyCodable;
using support::CodableType;

template <class T>
std::optional<AnyCodable> codable(const std::optional<T>& value, CodableType type) {
  if (!value) return std::nullopt;
  return AnyCodable(AnyCodable::Value(*value), type);
}

}  // namespace

void FieldTable::add(std::string_view name, const std::optional<std::string>& value) {
  fields_.push_back({name, codable(value, CodableType::String)});
}
void FieldTable::add(std::string_view name, const std::optional<int64_t>& value) {
  fields_.push_back({name, codable(value, CodableType::Int)});
}
void FieldTable::add(std::string_view name, const std::optional<int32_t>& value) {
  fields_.push_back({name, codable(value, CodableType::Int32)});
}
void FieldTable::add(std::string_view name, const std::optional<uint64_t>& value) {
  fields_.push_back({name, codable(value, CodableType::UInt64)});
}
void FieldTable::add(std::string_view name, const std::optional<bool>& value) {
  fields_.push_back({name, codable(value, CodableType::Bool)});
}
void FieldTable::add(std::string_view name, const std::optional<support::Decimal>& value) {
  fields_.push_back({name, codable(value, CodableType::Decimal)});
}
void FieldTable::add(std::string_view name, const std::optional<std::vector<int32_t>>& value) {
  fields_.push_back({name, codable(value, CodableType::Int32Array)});
}
void FieldTable::add(std::string_view name, bool value) { add(name, std::optional<bool>(value)); }

FieldsDictionary SampleFieldsBase::getPropertiesFromMirror(const FieldTable& table,
                                                           const std::optional<std::string>& prefix,
                                                           bool includeNulls) {
  FieldsDictionary result;
  for (const FieldTable::Field& field : table.fields()) {
    if (!field.value && !includeNulls) continue;
    std::string key = prefix ? *prefix + std::string(field.name) : std::string(field.name);
    result.insert_or_assign(std::move(key), field.value ? *field.value : AnyCodable());
  }
  return result;
}

FieldsDictionary SampleFieldsBase::toDictionary(const std::optional<std::string>& prefix, bool includeNulls) const {
  FieldTable own;
  ownFields(own);
  FieldsDictionary result = getPropertiesFromMirror(own, prefix, includeNulls);
  FieldTable base;
  directBaseFields(base);
  for (auto& [key, value] : getPropertiesFromMirror(base, prefix, includeNulls)) {
    result.insert_or_assign(key, std::move(value));
  }
  return result;
}

}  // namespace krv::reporting
