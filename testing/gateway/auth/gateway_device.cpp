#include "testing/gateway/auth/gateway_device.h"

namespace krv::gateway {

namespace {
uint32_t gwDeviceGet32(const Bytes& v, size_t at) {
  return static_cast<uint32_t>(v[at]) | (static_cast<uint32_t>(v[at + 1]) << 8) |
         (static_cast<uint32_t>(v[at + 2]) << 16) | (static_cast<uint32_t>(v[at + 3]) << 24);
}
}  // namespace

uint32_t gwHelloEntity(const GwAuthMessage& hello) {
  const GwAuthAttribute* a32 = hello.find(32);
  return a32 && a32->value.size() >= 12 ? gwDeviceGet32(a32->value, 0) : 0xFFFFFFFFu;
}

std::string gwCheckDeviceHello(const GwAuthMessage& hello) {
  int methods = 0;
  for (const auto& a : hello.attributes) {
    switch (a.type) {
      case 2: case 0x1002: case 0x2002: case 0x5002: case 0x302: case 0x802: case 0x6002: case 0x4002: ++methods; break;
      default: break;
    }
  }
  if (!hello.find(0x2002)) return "no device method attribute";
  if (methods != 1) return "more than one method attribute";
  if (gwHelloEntity(hello) != 12345) return "not the device entity";
  return {};
}

GwAuthMessage gwDeviceRejected(uint32_t code) {
  GwAuthMessage m;
  Bytes v(10, 0);  // u16 0 (refused), u32 code, u32 detail
  for (int i = 0; i < 4; ++i) v[2 + i] = static_cast<uint8_t>(code >> (8 * i));
  m.attributes.push_back({8, v});
  return m;
}

GwAuthMessage gwEapIdentityRequest(uint8_t identifier) {
  GwAuthMessage m;
  // EAP code 1 (request), identifier, length 5 (big-endian), type 1 (identity).
  const Bytes packet = {1, identifier, 0, 5, 1};
  Bytes v = {static_cast<uint8_t>(packet.size()), 0};
  v.insert(v.end(), packet.begin(), packet.end());
  v.resize(10, 0);
  m.attributes.push_back({0x1003, v});
  return m;
}

}  // namespace krv::gateway
