#include "platform/xpc/xpc_frame.h"

namespace krv::platform::xpc {
namespace {

constexpr std::uint8_t kFileHandleSubtype = 0xFD;
constexpr int kMaxValueDepth = 64;

bool valueGraphAllowed(const Value& value, std::uint32_t mask, std::size_t descriptorCount,
                       int depth) {
  if (depth > kMaxValueDepth) return false;
  const std::uint32_t cls = valueClass(value);
  if (cls == 0 || (cls & mask) == 0) return false;
  if (cls == kClassFileHandle) {
    const auto index = fileHandleIndex(value);
    return index && *index < descriptorCount;
  }
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) {
      if (!valueGraphAllowed(element, mask, descriptorCount, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> encodeFrame(const Frame& frame) {
  Value map = Value::object();
  map["k"] = static_cast<unsigned>(frame.kind);
  map["s"] = frame.sequence;
  map["m"] = frame.selector;
  map["a"] = frame.arguments.is_array() ? frame.arguments : Value::array();
  return Value::to_cbor(map);
}

FrameStatus decodeFrame(const std::uint8_t* data, std::size_t size, Frame& out) {
  if (size > kXpcFrameCap) return FrameStatus::TooLarge;
  Value map = Value::from_cbor(data, data + size, /*strict=*/true, /*allow_exceptions=*/false,
                               Value::cbor_tag_handler_t::store);
  if (map.is_discarded()) return FrameStatus::NotCbor;
  if (!map.is_object() || map.size() != 4) return FrameStatus::BadShape;
  const auto kind = map.find("k");
  const auto sequence = map.find("s");
  const auto selector = map.find("m");
  const auto arguments = map.find("a");
  if (kind == map.end() || sequence == map.end() || selector == map.end() ||
      arguments == map.end())
    return FrameStatus::BadShape;
  if (!kind->is_number_unsigned() || kind->get<std::uint64_t>() > 3) return FrameStatus::BadShape;
  if (!sequence->is_number_unsigned() || !selector->is_string() || !arguments->is_array())
    return FrameStatus::BadShape;
  out.kind = static_cast<FrameKind>(kind->get<std::uint64_t>());
  out.sequence = sequence->get<std::uint64_t>();
  out.selector = selector->get<std::string>();
  out.arguments = std::move(*arguments);
  return FrameStatus::Ok;
}

Value fileHandleValue(std::uint32_t descriptorIndex) {
  Value::binary_t bytes({static_cast<std::uint8_t>(descriptorIndex >> 24),
                         static_cast<std::uint8_t>(descriptorIndex >> 16),
                         static_cast<std::uint8_t>(descriptorIndex >> 8),
                         static_cast<std::uint8_t>(descriptorIndex)},
                        kFileHandleSubtype);
  return Value::binary(std::move(bytes), kFileHandleSubtype);
}

std::optional<std::uint32_t> fileHandleIndex(const Value& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kFileHandleSubtype || bytes.size() != 4)
    return std::nullopt;
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t valueClass(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean: return kClassBool;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return kClassNumber;
    case Value::value_t::string: return kClassString;
    case Value::value_t::array: return kClassArray;
    case Value::value_t::object: return kClassDictionary;
    case Value::value_t::binary: {
      const auto& bytes = value.get_binary();
      if (!bytes.has_subtype()) return kClassData;
      return bytes.subtype() == kFileHandleSubtype ? std::uint32_t{kClassFileHandle} : 0u;
    }
    default: return 0;
  }
}

bool checkArguments(const std::vector<std::uint32_t>& masks, const Value& arguments,
                    std::size_t descriptorCount) {
  if (!arguments.is_array() || arguments.size() != masks.size()) return false;
  for (std::size_t i = 0; i < masks.size(); ++i) {
    if (arguments[i].is_null()) continue;
    if (!valueGraphAllowed(arguments[i], masks[i], descriptorCount, 0)) return false;
  }
  return true;
}

}  // namespace krv::platform::xpc
