// An SMR_ID_EAP_PACKET attribute from the server delivered into a binding,
// then run through the service messages and the peer with the null method
// (no plug-in methods), until everything queued has run. The session is
// closed after each input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/eap/eap_fuzz_layer.h"

namespace {

const EapMethodDescriptor* const kNoMethods[] = {nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    eap_fuzz_layer::startLayer(kNoMethods);
    return true;
  }();
  (void)ready;
  EapBinding binding;
  binding.bindingId = 7;
  binding.entityId = 0;
  // Two attributes: byte 0 gives the length of the first.
  if (size == 0) return 0;
  const size_t firstLength = std::min<size_t>(data[0], size - 1);
  std::vector<uint8_t> first(data + 1, data + 1 + firstLength);
  std::vector<uint8_t> second(data + 1 + firstLength, data + size);
  eapDeliverServerPacket(binding, first.data(), first.size(), 1);
  eap_fuzz_layer::runAll();
  eapDeliverServerPacket(binding, second.data(), second.size(), 1);
  eap_fuzz_layer::runAll();
  if (binding.sessionState == 1) eapCloseBindingSession(binding);
  eap_fuzz_layer::runAll();
  return 0;
}
