// What implicit authentication reads from the server and from the service
// thread. Byte 0 picks the reader, the rest is its input:
//   0, 1, 2  the service results of verification (57), signature (59) and
//            the client certificates (63): a result either reads with every
//            field inside the message or is refused;
//   3        a challenge kept by the binding through the server certificate
//            pin (attribute 57): it passes, or it is refused with reason 15
//            or 157 recorded;
//   4        a challenge's attributes as the machine takes them (57, 59,
//            60, 61, 62, 63 as {u16 length, bytes}): no length reaches past
//            its attribute.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "auth/engine/ima_server_pin.h"
#include "auth/engine/ima_service.h"
#include "platform/defaults/memory_shared_defaults.h"
#include "config/config_backend.h"
#include "config/config_store.h"

namespace {

class FuzzProfile final : public krv::ConfigProfileSource {
 public:
  std::string profileName() override { return "corp"; }
};

void useMemoryStore() {
  static const bool once = [] {
    krv::configStoreSetBackend(
        std::make_shared<krv::SharedDefaultsConfigBackend>(std::make_shared<krv::platform::MemorySharedDefaults>()));
    krv::configStoreSetProfileSource(std::make_shared<FuzzProfile>());
    krv::configSetCurrentSubkey("current");
    return true;
  }();
  (void)once;
}

void checkPin(const uint8_t* data, size_t size) {
  useMemoryStore();
  std::vector<uint8_t> message(10, 0);
  const uint32_t body = static_cast<uint32_t>(size);
  std::memcpy(message.data(), &body, 4);
  message.insert(message.end(), data, data + size);
  auto* connection = new c_SecHvxConnectionClnt(1, nullptr, 0);
  {
    BndCtx context(connection->bindingId, connection);
    context.saveChallenge(message.data());
    const bool passed = imaCheckServerCertificate(context, u"fuzz.gateway");
    const uint32_t reason = context.getErrorReason();
    if (passed ? reason != 0 : (reason != 15 && reason != 157)) __builtin_trap();
    context.connection = nullptr;
  }
  delete connection;
}

void checkAttributes(const uint8_t* data, size_t size) {
  std::vector<uint8_t> body(data, data + size);
  AuthMsgAttrTable t;
  if (authMsgParseBody(1, body.data(), static_cast<uint32_t>(body.size()), t, false) != kStatusSuccess) return;
  for (uint32_t type : {57u, 59u, 60u, 61u, 62u, 63u}) {
    const uint8_t* a = authMsgFindAttribute(t, type, 4);
    if (!a) continue;
    if (a < body.data() || a + authAttrLength(a) > body.data() + body.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t mode = data[0] % 5;
  std::vector<uint8_t> input(data + 1, data + size);
  const uint32_t n = static_cast<uint32_t>(input.size());
  switch (mode) {
    case 0: {
      ImaVerifyResult r;
      if (imaReadVerifyResult(input.data(), n, r) && r.commonName.size() * 2 > n) __builtin_trap();
      break;
    }
    case 1: {
      ImaSignResult r;
      if (imaReadSignResult(input.data(), n, r) && r.signature.size() > n) __builtin_trap();
      break;
    }
    case 2: {
      ImaGetResult r;
      if (imaReadGetResult(input.data(), n, r) && r.certificate.size() + r.replacement.size() > n) __builtin_trap();
      break;
    }
    case 3: checkPin(input.data(), input.size()); break;
    default: checkAttributes(input.data(), input.size()); break;
  }
  return 0;
}
