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

// Walks one CBOR item without building it: well-formed, nested at most kMaxCborDepth deep, and no count
// larger than the bytes left (each item takes at least one byte). The CBOR reader recurses per level
// and reserves what a count declares, so a peer must not reach it with anything else.
constexpr int kMaxCborDepth = kMaxValueDepth + 4;

class CborWalker {
 public:
  CborWalker(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool wholeItem() { return item(0) && offset_ == size_; }

 private:
  bool readArgument(std::uint8_t info, std::uint64_t& value) {
    if (info < 24) {
      value = info;
      return true;
    }
    if (info > 27) return false;
    const std::size_t bytes = std::size_t{1} << (info - 24);
    if (size_ - offset_ < bytes) return false;
    value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | data_[offset_++];
    return true;
  }

  bool skip(std::uint64_t bytes) {
    if (bytes > size_ - offset_) return false;
    offset_ += static_cast<std::size_t>(bytes);
    return true;
  }

  bool item(int depth) {
    if (depth > kMaxCborDepth || offset_ >= size_) return false;
    const std::uint8_t initial = data_[offset_++];
    const std::uint8_t major = initial >> 5;
    const std::uint8_t info = initial & 0x1F;
    std::uint64_t argument = 0;
    if (info == 31) {
      switch (major) {
        case 2:
        case 3:  // chunks of the same major type, then a break
          for (;;) {
            if (offset_ >= size_) return false;
            if (data_[offset_] == 0xFF) {
              ++offset_;
              return true;
            }
            const std::uint8_t chunk = data_[offset_++];
            if ((chunk >> 5) != major || !readArgument(chunk & 0x1F, argument) || !skip(argument))
              return false;
          }
        case 4:
        case 5:
          for (;;) {
            if (offset_ >= size_) return false;
            if (data_[offset_] == 0xFF) {
              ++offset_;
              return true;
            }
            if (!item(depth + 1)) return false;
            if (major == 5 && !item(depth + 1)) return false;
          }
        default: return false;
      }
    }
    if (!readArgument(info, argument)) return false;
    switch (major) {
      case 0:
      case 1: return true;
      case 2:
      case 3: return skip(argument);
      case 4:
      case 5: {
        const std::uint64_t items = major == 5 ? argument * 2 : argument;
        if (argument > size_ - offset_ || items > size_ - offset_) return false;
        for (std::uint64_t i = 0; i < items; ++i) {
          if (!item(depth + 1)) return false;
        }
        return true;
      }
      case 6: return item(depth + 1);
      default: return true;  // simple values and floats: the argument was all of it
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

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
  if (!CborWalker(data, size).wholeItem()) return FrameStatus::NotCbor;
  Value map;
  try {
    map = Value::from_cbor(data, data + size, /*strict=*/true, /*allow_exceptions=*/false,
                           Value::cbor_tag_handler_t::store);
  } catch (const std::exception&) {
    return FrameStatus::NotCbor;  // the reader throws for some inputs even when told not to
  }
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
