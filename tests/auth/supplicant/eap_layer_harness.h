// The EAP layer and peer as the supplicant tests run them: the service
// queue, the layer's table, a method list and the peer, with the queues
// run by the test until they are idle.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/supplicant/eap_layer.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "auth/engine/eap_r3_service.h"
#include "tests/fixtures/eap_queue_runner.h"
#include "config/config_store.h"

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
  krv::testing::runEapQueues();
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

// A type-4 test method standing in for the method module: it answers every
// request with {2, id, 0, 6, 4, 9}, reports fixedMskProgress() and exports
// fixedMsk() as its key material.
inline std::vector<uint8_t>& fixedMsk() {
  static std::vector<uint8_t> msk;
  return msk;
}
inline uint32_t& fixedMskProgress() {
  static uint32_t progress = kEapProgressSuccess;
  return progress;
}
inline uint32_t& fixedMskHandle() {
  static uint32_t handle = 0;
  return handle;
}
inline Status fixedMskOpen(uint32_t handle, const EapMethodId&, const char*, uint32_t, void** context) {
  fixedMskHandle() = handle;
  *context = &fixedMskHandle();
  return kStatusSuccess;
}
inline void fixedMskClose(void*) {}
inline Status fixedMskProcess(void*, const uint8_t* request) {
  auto* answer = static_cast<uint8_t*>(std::malloc(6));
  const uint8_t bytes[6] = {2, request[1], 0, 6, 4, 9};
  std::memcpy(answer, bytes, 6);
  return eapMethodSendResponse(fixedMskHandle(), answer, nullptr);
}
inline uint32_t fixedMskProgressOf(void*) { return fixedMskProgress(); }
inline Status fixedMskKeys(void*, EapKeyMaterial** keys) {
  const std::vector<uint8_t>& msk = fixedMsk();
  auto* k = static_cast<EapKeyMaterial*>(std::malloc(4 + msk.size()));
  k->length = static_cast<uint32_t>(msk.size());
  std::memcpy(k->bytes, msk.data(), msk.size());
  *keys = k;
  return kStatusSuccess;
}
inline constexpr EapMethodDescriptor kFixedMskMethod = {
    4, 0, 0, "Test MSK method", fixedMskOpen, fixedMskClose, fixedMskProcess, fixedMskProgressOf, nullptr,
    fixedMskKeys, nullptr, nullptr};
inline constexpr const EapMethodDescriptor* kFixedMskMethods[] = {&kFixedMskMethod, nullptr};

}  // namespace eap_layer_harness
