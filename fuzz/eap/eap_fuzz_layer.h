// The EAP layer as the EAP fuzz targets run it: made once per process with
// a credential reader that names "jane" without domain or password and the
// given method list, and its queues run until idle after each step.
#pragma once

#include <cstring>

#include "auth/supplicant/eap_layer.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "auth/engine/eap_r3_service.h"
#include "core/heap.h"
#include "tests/fixtures/eap_queue_runner.h"

namespace eap_fuzz_layer {

inline Status fuzzCredentials(uint32_t, uint32_t, char16_t* user, uint32_t, char16_t* domain, uint32_t,
                              char16_t* password, uint32_t) {
  if (user != nullptr) std::memcpy(user, u"jane", 10);
  if (domain != nullptr) domain[0] = 0;
  if (password != nullptr) password[0] = 0;
  return kStatusSuccess;
}

// The heaps, the service queue, the layer with `methods` and the peer, running.
inline void startLayer(const EapMethodDescriptor* const* methods) {
  heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
  eapR3QueueInit();
  registerEapComponents(fuzzCredentials);
  eapLayerInstallTable();
  eapSetMethodList(methods);
  EAPPeerStateMachine::Setup();
  eapR3QueueSetState(kEapR3StateRunning);
}

// Runs the service messages and the peer events until both are idle.
inline void runAll() {
  krv::testing::runEapQueues();
}

}  // namespace eap_fuzz_layer
