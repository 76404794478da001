// An SMR_ID_EAP_PACKET attribute from the server delivered into a binding,
// then run through the service messages and the peer with the null method
// (no plug-in methods), until everything queued has run. The session is
// closed after each input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/security/auth/eap_supplicant_2_10/eap_layer.h"
#include "client/security/auth/eap_supplicant_2_10/eap_null_method.h"
#include "client/security/auth/eap_supplicant_2_10/eap_peer.h"
#include "client/security/auth_new/engine/eap_r3_service.h"
#include "runtime/core/heap.h"

namespace {

Status fuzzCredentials(uint32_t, uint32_t, char16_t* user, uint32_t, char16_t* domain, uint32_t, char16_t* password,
                       uint32_t) {
  if (user != nullptr) std::memcpy(user, u"jane", 10);
  if (domain != nullptr) domain[0] = 0;
  if (password != nullptr) password[0] = 0;
  return kStatusSuccess;
}

const EapMethodDescriptor* const kNoMethods[] = {nullptr};

void runAll() {
  for (;;) {
    size_t ran = eapR3DrainQueue();
    RequestBlock* m = nullptr;
    while (eapR3TakeMessage(&m) == kStatusSuccess && m != nullptr) {
      eapR3ServiceDispatch(m);
      eapR3FreeMessage(m);
      m = nullptr;
      ++ran;
    }
    if (ran == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    eapR3QueueInit();
    registerEapComponents(fuzzCredentials);
    eapLayerInstallTable();
    eapSetMethodList(kNoMethods);
    EAPPeerStateMachine::Setup();
    eapR3QueueSetState(kEapR3StateRunning);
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
  runAll();
  eapDeliverServerPacket(binding, second.data(), second.size(), 1);
  runAll();
  if (binding.sessionState == 1) eapCloseBindingSession(binding);
  runAll();
  return 0;
}
