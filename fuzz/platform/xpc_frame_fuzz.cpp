// Frames from a peer: decode, then run the decoded arguments through the schemas a service exports.
#include <cstddef>
#include <cstdint>

#include "platform/xpc/xpc_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv::platform::xpc;
  if (size == 0) return 0;
  const std::size_t descriptors = data[0] % 4;
  Frame frame;
  if (decodeFrame(data + 1, size - 1, frame) != FrameStatus::Ok) return 0;
  static const std::vector<std::uint32_t> schemas[] = {
      {kClassDictionary | kClassString | kClassNumber},
      {kClassNumber, kClassFileHandle, kClassString},
      {kClassPlist | kClassFileHandle},
      {kClassArray | kClassDictionary | kClassString | kClassData | kClassNumber | kClassBool,
       kClassString | kClassData | kClassNumber},
  };
  for (const auto& schema : schemas) (void)checkArguments(schema, frame.arguments, descriptors);
  for (const auto& argument : frame.arguments) (void)fileHandleIndex(argument);
  (void)encodeFrame(frame);
  return 0;
}
