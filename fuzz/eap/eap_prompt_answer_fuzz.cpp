// Prompt answer records from the host (head and data) into the EAP layer of
// a binding with an open session, and on through the peer to a method that
// reads the record within its data length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/supplicant/common_blob.h"
#include "fuzz/eap/eap_fuzz_layer.h"

namespace {

uint32_t gAnswerHandle = 0;
volatile uint32_t gAnswerSink = 0;

Status answerOpen(uint32_t handle, const EapMethodId&, const char*, uint32_t, void** context) {
  gAnswerHandle = handle;
  *context = &gAnswerHandle;
  return kStatusSuccess;
}
void answerClose(void*) {}
Status answerProcess(void*, const uint8_t* request) {
  auto* answer = static_cast<uint8_t*>(std::malloc(6));
  const uint8_t bytes[6] = {2, request[1], 0, 6, request[4], 0};
  std::memcpy(answer, bytes, 6);
  return eapMethodSendResponse(gAnswerHandle, answer, nullptr);
}
uint32_t answerProgress(void*) { return kEapProgressRunning; }
// Reads every byte the record's data length covers.
void answerInput(void*, const uint8_t* record) {
  uint32_t length = 0;
  std::memcpy(&length, record + 24, 4);
  for (uint32_t i = 0; i < kAuthPromptHeadSize + length; ++i) gAnswerSink = gAnswerSink + record[i];
}

const EapMethodDescriptor kAnswerMethod = {0, 0, 0, "Answer reader", answerOpen, answerClose, answerProcess,
                                           answerProgress, nullptr, nullptr, answerInput, nullptr};
const EapMethodDescriptor* const kAnswerMethods[] = {&kAnswerMethod, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    eap_fuzz_layer::startLayer(kAnswerMethods);
    return true;
  }();
  (void)ready;
  EapBinding binding;
  binding.bindingId = 9;
  binding.entityId = 0;
  const uint8_t request[6] = {1, 1, 0, 6, 25, 0};
  const std::vector<uint8_t> attribute = eapBuildPacketAttribute(request, sizeof request);
  eapDeliverServerPacket(binding, attribute.data(), attribute.size(), 1);
  eap_fuzz_layer::runAll();
  std::vector<uint8_t> record(data, data + size);
  eapLayerUserInput(binding, record.data(), record.size());
  eap_fuzz_layer::runAll();
  // Straight into the peer as well, without the layer's checks.
  EAPPeerStateMachine::UserInput(binding.sessionHandle, record.data(), record.size());
  eap_fuzz_layer::runAll();
  eapCloseBindingSession(binding);
  eap_fuzz_layer::runAll();
  return 0;
}
