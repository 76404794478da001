// The EAP layer and peer as the supplicant tests run them: the service
// queue, the layer's table, a method list and the peer, with the queues
// run by the test until they are idle.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/security/auth/eap_supplicant_2_10/eap_layer.h"
#include "client/security/auth/eap_supplicant_2_10/eap_null_method.h"
#include "client/security/auth/eap_supplicant_2_10/eap_peer.h"
#include "client/security/auth_new/engine/eap_r3_service.h"
#include "util/config/config_store.h"

namespace eap_layer_harness {

// The EAP types the client allows ("SupportedEapTypes").
inline void setSupportedEapTypes(const std::u16string& types) {
  ASSERT_EQ(krv::configSetWideString(types.data(), types.size(), "SupportedEapTypes", nullptr,
                                     krv::ConfigScope::Global),
            kStatusSuccess);
}

// Starts the service queue, the layer (its credentials from `credentials`)
// with `methods` (null: the shipped list) and the peer, and sets the queue
// running.
inline void startEapLayer(EapCredentialReader credentials, const EapMethodDescriptor* const* methods) {
  ASSERT_EQ(eapR3QueueInit(), kStatusSuccess);
  registerEapComponents(credentials);
  eapLayerInstallTable();
  eapSetMethodList(methods);
  ASSERT_EQ(EAPPeerStateMachine::Setup(), kStatusSuccess);
  eapR3QueueSetState(kEapR3StateRunning);
}

// Runs the service messages and the peer events until both are idle.
inline void runEapQueues() {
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

// Closes the binding's session when it is open, runs what that leaves, then
// stops the peer and the service queue.
inline void stopEapLayer(EapBinding& binding) {
  if (binding.sessionState == 1) eapCloseBindingSession(binding);
  runEapQueues();
  EAPPeerStateMachine::Teardown();
  eapR3QueueSetState(kEapR3StateStopped);
  eapR3QueueFlush();
  eapR3QueueDeinit();
}

// A server attribute as the binding hands it to the layer: {type, length}
// (host order, the length counting the head) and the value.
inline std::vector<uint8_t> serverAttribute(uint16_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> wire(4 + value.size());
  const uint16_t head[2] = {type, static_cast<uint16_t>(wire.size())};
  std::memcpy(wire.data(), head, 4);
  std::memcpy(wire.data() + 4, value.data(), value.size());
  return wire;
}

}  // namespace eap_layer_harness
