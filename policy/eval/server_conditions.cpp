#include "policy/eval/server_conditions.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>

#include "config/numbered_settings.h"
#include "base/text/secure_string.h"
#include "base/tlv/tlv_fields.h"

namespace {

constexpr uint16_t kServerConditionEntry = 0;
constexpr uint16_t kServerConditionName = 1;
constexpr uint16_t kServerConditionValue = 2;

struct ServerConditionsTooDeep : std::exception {};

// UTF-16 bytes of a UTF-8 text with its terminating zero unit; nullopt when
// the text is not valid UTF-8.
std::optional<std::vector<uint8_t>> serverConditionsUnits(const std::string& text) {
  Status status = kStatusSuccess;
  std::u16string units = utf8ToU16String(text.data(), text.size(), &status);
  if (failed(status)) return std::nullopt;
  units.push_back(u'\0');
  const auto* bytes = reinterpret_cast<const uint8_t*>(units.data());
  return std::vector<uint8_t>(bytes, bytes + units.size() * sizeof(char16_t));
}

// The text of a scalar JSON value: strings as they are, numbers and literals
// in the library's text form (integers decimal, doubles shortest round trip).
std::string serverConditionsValueText(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

bool serverConditionsAppendMember(std::vector<uint8_t>& list, const std::string& name,
                                  const nlohmann::ordered_json& value) {
  const auto nameUnits = serverConditionsUnits(name);
  const auto valueUnits = serverConditionsUnits(serverConditionsValueText(value));
  if (!nameUnits || !valueUnits) return false;
  std::vector<uint8_t> inner(tlvFieldSize(nameUnits->size()) + tlvFieldSize(valueUnits->size()));
  uint64_t offset = 0;
  if (failed(tlvAppendField(inner.data(), inner.size(), &offset, kServerConditionName, nameUnits->size(),
                            nameUnits->data())) ||
      failed(tlvAppendField(inner.data(), inner.size(), &offset, kServerConditionValue, valueUnits->size(),
                            valueUnits->data()))) {
    return false;
  }
  const uint64_t start = list.size();
  list.resize(start + tlvFieldSize(inner.size()));
  uint64_t outer = start;
  if (inner.size() > kTlvMaxValueLength ||
      failed(tlvAppendField(list.data(), list.size(), &outer, kServerConditionEntry, inner.size(), inner.data()))) {
    list.resize(start);
    return false;
  }
  return true;
}

struct ServerConditionsLookupState {
  std::u16string_view name;
  std::optional<std::u16string> found;
};

std::u16string serverConditionsText(const uint8_t* value, uint16_t length) {
  std::u16string text(length / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), value, text.size() * sizeof(char16_t));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

uint32_t serverConditionsLookupEntry(uint16_t, uint16_t length, const uint8_t* value, void* context) {
  auto* state = static_cast<ServerConditionsLookupState*>(context);
  uint64_t nameLength = 0;
  if (failed(tlvGetField(value, length, kServerConditionName, nullptr, 0, &nameLength)) && nameLength == 0) return 1;
  std::vector<uint8_t> name(nameLength);
  if (failed(tlvGetField(value, length, kServerConditionName, name.data(), name.size(), &nameLength))) return 1;
  // Equal unit by unit over the same length (the terminator included).
  if (nameLength != (state->name.size() + 1) * sizeof(char16_t) ||
      std::memcmp(name.data(), state->name.data(), state->name.size() * sizeof(char16_t)) != 0 ||
      name[nameLength - 1] != 0 || name[nameLength - 2] != 0) {
    return 1;
  }
  uint64_t valueLength = 0;
  if (failed(tlvGetField(value, length, kServerConditionValue, nullptr, 0, &valueLength)) && valueLength == 0) {
    state->found = std::u16string();
    return 1;
  }
  std::vector<uint8_t> text(valueLength);
  if (succeeded(tlvGetField(value, length, kServerConditionValue, text.data(), text.size(), &valueLength))) {
    state->found = serverConditionsText(text.data(), static_cast<uint16_t>(valueLength));
  }
  return 1;
}

}  // namespace

bool serverConditionsAppendDocument(std::vector<uint8_t>& list, std::string_view json) {
  try {
    const nlohmann::ordered_json::parser_callback_t depthCheck = [](int depth, nlohmann::ordered_json::parse_event_t,
                                                                    nlohmann::ordered_json&) {
      if (depth > static_cast<int>(kServerConditionsMaxDepth)) throw ServerConditionsTooDeep();
      return true;
    };
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(json.begin(), json.end(), depthCheck);
    if (!document.is_object()) return document.is_null();
    for (const auto& [name, value] : document.items()) {
      if (value.is_object() || value.is_array()) continue;
      if (!serverConditionsAppendMember(list, name, value)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<uint8_t> serverConditionsBuild(const std::optional<std::string>& seConditions,
                                           const std::optional<std::string>& otherConditions) {
  std::vector<uint8_t> list;
  if (seConditions) serverConditionsAppendDocument(list, *seConditions);
  if (otherConditions) serverConditionsAppendDocument(list, *otherConditions);
  return list;
}

uint32_t serverConditionsRebuild(std::vector<uint8_t>& list) {
  const auto read = [](uint32_t id) -> std::optional<std::string> {
    SecureString text;
    if (failed(krv::configGetSecretUtf8(id, text))) return std::nullopt;
    return std::string(text.data(), text.size());
  };
  std::vector<uint8_t> fresh = serverConditionsBuild(read(kSettingSeConditions), read(kSettingOtherConditions));
  const uint32_t changed = fresh != list ? 1 : 0;
  list.swap(fresh);
  return changed;
}

std::optional<std::u16string> serverConditionsLookup(const std::vector<uint8_t>& list, std::u16string_view name) {
  ServerConditionsLookupState state{name, std::nullopt};
  if (!list.empty()) tlvEnumFields(list.data(), list.size(), kServerConditionEntry, serverConditionsLookupEntry, &state);
  return state.found;
}

std::mutex& serverConditionsLock() {
  static std::mutex lock;
  return lock;
}

std::vector<uint8_t>& serverConditionsList() {
  static std::vector<uint8_t> list;
  return list;
}
