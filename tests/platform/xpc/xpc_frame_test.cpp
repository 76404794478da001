#include <gtest/gtest.h>

#include "platform/xpc/xpc_frame.h"

namespace krv::platform::xpc {
namespace {

TEST(XpcFrame, RoundTripsEveryKindWithTypedArguments) {
  for (FrameKind kind : {FrameKind::Call, FrameKind::Reply, FrameKind::Error, FrameKind::OneWay}) {
    Frame frame{kind, 0x1122334455667788ull, "SendIPC:withReply:",
                Value::array({Value{{"MessageType", 16}}, "text", 3.5, true,
                              Value::binary({1, 2, 3}), fileHandleValue(2)})};
    const auto bytes = encodeFrame(frame);
    Frame decoded;
    ASSERT_EQ(decodeFrame(bytes.data(), bytes.size(), decoded), FrameStatus::Ok);
    EXPECT_EQ(decoded.kind, kind);
    EXPECT_EQ(decoded.sequence, frame.sequence);
    EXPECT_EQ(decoded.selector, frame.selector);
    EXPECT_EQ(decoded.arguments, frame.arguments);
    EXPECT_EQ(fileHandleIndex(decoded.arguments[5]), 2u);
    EXPECT_EQ(valueClass(decoded.arguments[4]), kClassData);
  }
}

TEST(XpcFrame, RefusesWhatIsNotAFrame) {
  Frame out_;
  const auto cbor = [](const Value& v) { return Value::to_cbor(v); };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    FrameStatus expected;
  } cases[] = {
      {"empty", {}, FrameStatus::NotCbor},
      {"truncated map", {0xA4, 0x61, 'k'}, FrameStatus::NotCbor},
      {"trailing bytes", [&] { auto b = encodeFrame(Frame{}); b.push_back(0); return b; }(),
       FrameStatus::NotCbor},
      {"not a map", cbor(Value::array({1, 2})), FrameStatus::BadShape},
      {"unknown kind", cbor(Value{{"k", 4}, {"s", 1}, {"m", "x"}, {"a", Value::array()}}),
       FrameStatus::BadShape},
      {"negative sequence", cbor(Value{{"k", 0}, {"s", -1}, {"m", "x"}, {"a", Value::array()}}),
       FrameStatus::BadShape},
      {"arguments not an array", cbor(Value{{"k", 0}, {"s", 1}, {"m", "x"}, {"a", Value::object()}}),
       FrameStatus::BadShape},
      {"selector not text", cbor(Value{{"k", 0}, {"s", 1}, {"m", 7}, {"a", Value::array()}}),
       FrameStatus::BadShape},
      {"missing field", cbor(Value{{"k", 0}, {"s", 1}, {"m", "x"}}), FrameStatus::BadShape},
      {"extra field", cbor(Value{{"k", 0}, {"s", 1}, {"m", "x"}, {"a", Value::array()}, {"z", 0}}),
       FrameStatus::BadShape},
  };
  for (const auto& c : cases) {
    Frame out;
    EXPECT_EQ(decodeFrame(c.bytes.data(), c.bytes.size(), out), c.expected) << c.name;
  }
  // Counts far beyond the bytes, and nesting deeper than any value may go.
  const std::vector<std::uint8_t> hugeCount = {0xA1, 0x61, 'a', 0x9B, 0x49, 0x7A, 0x73, 0x6D,
                                               0x6E, 0x72, 0x65, 0x01};
  EXPECT_EQ(decodeFrame(hugeCount.data(), hugeCount.size(), out_), FrameStatus::NotCbor);
  std::vector<std::uint8_t> nested(100000, 0x81);
  nested.push_back(0x00);
  EXPECT_EQ(decodeFrame(nested.data(), nested.size(), out_), FrameStatus::NotCbor);
  std::vector<std::uint8_t> huge(kXpcFrameCap + 1, 0);
  Frame out;
  EXPECT_EQ(decodeFrame(huge.data(), huge.size(), out), FrameStatus::TooLarge);
}

TEST(XpcFrame, SchemaChecksTheWholeValueGraph) {
  const std::vector<std::uint32_t> sendIpc = {kClassDictionary | kClassString | kClassNumber};
  const std::vector<std::uint32_t> upload = {kClassNumber, kClassFileHandle, kClassString};
  struct Case {
    const char* name;
    const std::vector<std::uint32_t>& masks;
    Value arguments;
    std::size_t descriptors;
    bool accepted;
  } cases[] = {
      {"dictionary of text and numbers", sendIpc,
       Value::array({Value{{"MessageType", 7}, {"Name", "x"}, {"Inner", {{"a", 1}}}}}), 0, true},
      {"array inside the dictionary", sendIpc,
       Value::array({Value{{"MessageType", 7}, {"List", Value::array({1})}}}), 0, false},
      {"data inside the dictionary", sendIpc,
       Value::array({Value{{"MessageType", 7}, {"Blob", Value::binary({1})}}}), 0, false},
      {"boolean where numbers are allowed", sendIpc, Value::array({true}), 0, false},
      {"nil argument", sendIpc, Value::array({nullptr}), 0, true},
      {"nested nil", sendIpc, Value::array({Value{{"a", nullptr}}}), 0, false},
      {"wrong arity", sendIpc, Value::array({Value::object(), 1}), 0, false},
      {"file handle that came along", upload, Value::array({1, fileHandleValue(0), "/p"}), 1, true},
      {"file handle beyond the descriptors", upload, Value::array({1, fileHandleValue(1), "/p"}), 1,
       false},
      {"unknown tagged bytes", upload,
       Value::array({1, Value::binary({0, 0, 0, 0}, 0x10), "/p"}), 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkArguments(c.masks, c.arguments, c.descriptors), c.accepted) << c.name;
  }
  Value deep = 1;
  for (int i = 0; i < 200; ++i) deep = Value{{"d", deep}};
  EXPECT_FALSE(checkArguments(sendIpc, Value::array({deep}), 0));
}

}  // namespace
}  // namespace krv::platform::xpc
