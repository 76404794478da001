// Frames of the local service connection between the extension and its application.
//
// A frame is a CBOR map {"k": kind, "s": sequence, "m": selector, "a": arguments}; the arguments are an
// array of typed values. A file handle travels as a tagged byte string holding the index of a descriptor
// passed alongside the frame. Method schemas say which kinds of value each argument may hold (the whole
// value graph, as a secure decoder would check it) and are run before any handler sees the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace krv::platform::xpc {

using Value = nlohmann::json;

inline constexpr std::size_t kXpcFrameCap = 16u * 1024u * 1024u;
inline constexpr std::size_t kXpcMaxDescriptors = 16;

enum class FrameKind : std::uint8_t { Call = 0, Reply = 1, Error = 2, OneWay = 3 };

struct Frame {
  FrameKind kind = FrameKind::OneWay;
  std::uint64_t sequence = 0;
  std::string selector;
  Value arguments = Value::array();
};

enum class FrameStatus { Ok, TooLarge, NotCbor, BadShape };

std::vector<std::uint8_t> encodeFrame(const Frame& frame);
FrameStatus decodeFrame(const std::uint8_t* data, std::size_t size, Frame& out);

// Value classes, as bits of a mask.
enum ValueClass : std::uint32_t {
  kClassBool = 1u << 0,
  kClassNumber = 1u << 1,
  kClassString = 1u << 2,
  kClassData = 1u << 3,
  kClassArray = 1u << 4,
  kClassDictionary = 1u << 5,
  kClassFileHandle = 1u << 6,
};
inline constexpr std::uint32_t kClassPlist =
    kClassBool | kClassNumber | kClassString | kClassData | kClassArray | kClassDictionary;

// A file handle argument: index of the descriptor passed with the frame.
Value fileHandleValue(std::uint32_t descriptorIndex);
std::optional<std::uint32_t> fileHandleIndex(const Value& value);

// The class of one value (0 for null or a kind no class admits).
std::uint32_t valueClass(const Value& value);

struct MethodSchema {
  // One mask per argument; a top-level null (nil) is always admitted.
  std::vector<std::uint32_t> arguments;
  bool hasReply = false;
  // Masks of the reply's arguments (empty: unchecked).
  std::vector<std::uint32_t> replyArguments;
};

using SchemaTable = std::map<std::string, MethodSchema, std::less<>>;

// True when every argument's whole graph stays inside its mask and every file handle names one of the
// descriptors that came with the frame.
bool checkArguments(const std::vector<std::uint32_t>& masks, const Value& arguments,
                    std::size_t descriptorCount);

}  // namespace krv::platform::xpc
