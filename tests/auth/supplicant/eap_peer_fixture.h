// The EAP peer under test: ready machine, an open queue drained on the test
// thread, a recording layer and a private method list with one scripted
// method that serves every type.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"

namespace eap_peer_fixture {

using Bytes = std::vector<uint8_t>;

// An EapSessionConfig record of format 1.
inline Bytes sessionConfig(const std::u16string& user, const std::u16string& domain, const std::u16string& password) {
  auto units = [](const std::u16string& s) { return s.empty() ? 0u : static_cast<uint32_t>(s.size() + 1); };
  const uint32_t passwordUnits = static_cast<uint32_t>(password.size() + 1);
  const uint32_t total = 20 + 2 * (units(user) + units(domain) + passwordUnits);
  Bytes b(total, 0);
  const uint32_t head[5] = {1, total, units(user), units(domain), passwordUnits};
  std::memcpy(b.data(), head, sizeof head);
  size_t at = 20;
  for (const std::u16string* s : {&user, &domain, &password}) {
    if (s->empty() && s != &password) continue;
    std::memcpy(b.data() + at, s->data(), s->size() * 2);
    at += (s->size() + 1) * 2;
  }
  return b;
}

// The scripted method: its answers are set per test.
struct ScriptedMethod {
  Status processStatus = kStatusSuccess;
  bool respond = true;
  uint32_t progress = kEapProgressRunning;
  uint32_t lastStatus = 0;
  bool hasLastStatus = true;
  bool hasKeyOperation = true;
  Status keyStatus = kStatusSuccess;
  int opens = 0;
  int closes = 0;
  int userInputs = 0;
  uint32_t handle = 0;
};

inline ScriptedMethod* gScripted = nullptr;

inline Status scriptedOpen(uint32_t handle, const EapMethodId&, const char*, uint32_t, void** context) {
  ++gScripted->opens;
  gScripted->handle = handle;
  *context = gScripted;
  return kStatusSuccess;
}
inline void scriptedClose(void*) { ++gScripted->closes; }
inline Status scriptedProcess(void*, const uint8_t* request) {
  if (failed(gScripted->processStatus)) return gScripted->processStatus;
  if (gScripted->respond) {
    auto* answer = static_cast<uint8_t*>(std::malloc(6));
    const uint8_t bytes[6] = {2, request[1], 0, 6, request[4], 0xAA};
    std::memcpy(answer, bytes, 6);
    eapMethodSendResponse(gScripted->handle, answer, nullptr);
  }
  return kStatusSuccess;
}
inline uint32_t scriptedProgress(void*) { return gScripted->progress; }
inline void scriptedLastStatus(void*, uint32_t* status) { *status = gScripted->lastStatus; }
inline Status scriptedKeys(void*, EapKeyMaterial** keys) {
  if (failed(gScripted->keyStatus)) return gScripted->keyStatus;
  auto* k = static_cast<EapKeyMaterial*>(std::malloc(4 + 16));
  k->length = 16;
  std::memset(k->bytes, 0x5A, 16);
  *keys = k;
  return kStatusSuccess;
}
inline void scriptedUserInput(void*, const uint8_t*) { ++gScripted->userInputs; }

// The recording layer.
struct LayerLog {
  std::vector<std::string> calls;
  std::vector<Bytes> sent;
  Bytes lastKeys;
  bool sendOk = true;
};
inline LayerLog* gLayer = nullptr;

inline bool recordSend(uint32_t, const uint8_t* packet) {
  char text[48];
  std::snprintf(text, sizeof text, "send %u/%u/%u", packet[0], packet[1], eapPacketLength(packet) >= 5 ? packet[4] : 0);
  gLayer->calls.push_back(text);
  gLayer->sent.emplace_back(packet, packet + eapPacketLength(packet));
  return gLayer->sendOk;
}
inline Status recordComplete(uint32_t, Status status, const EapKeyMaterial* keys) {
  char text[48];
  std::snprintf(text, sizeof text, "complete %08X keys %u", static_cast<uint32_t>(status),
                keys != nullptr ? keys->length : 0u);
  gLayer->calls.push_back(text);
  gLayer->lastKeys = keys != nullptr ? Bytes(keys->bytes, keys->bytes + keys->length) : Bytes{};
  return kStatusSuccess;
}
inline Status recordPrompt(uint32_t, uint8_t*) {
  gLayer->calls.push_back("prompt");
  return kStatusSuccess;
}

class EapPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gScripted = &method;
    gLayer = &layer;
    descriptor = {0,
                  0,
                  0,
                  "Scripted",
                  scriptedOpen,
                  scriptedClose,
                  scriptedProcess,
                  scriptedProgress,
                  scriptedLastStatus,
                  scriptedKeys,
                  scriptedUserInput,
                  nullptr};
    list[0] = &descriptor;
    list[1] = nullptr;
    eapSetMethodList(list);
    eapPeerSetOutbound(&outbound);
    ASSERT_EQ(EAPPeerStateMachine::Setup(), kStatusSuccess);
    eapR3QueueSetState(kEapR3StateRunning);
  }
  void TearDown() override {
    drain();
    EAPPeerStateMachine::Teardown();
    eapR3QueueSetState(kEapR3StateStopped);
    eapR3QueueFlush();
    eapPeerSetOutbound(nullptr);
    eapSetMethodList(nullptr);
    gScripted = nullptr;
    gLayer = nullptr;
  }
  void drain() {
    while (eapR3DrainQueue() != 0) {
    }
  }
  Status open(uint32_t handle = kHandle) {
    const Bytes config = sessionConfig(u"jane", u"CORP", u"secret");
    return EAPPeerStateMachine::OpenSession(handle, 1, config.data(), config.size());
  }
  Status packet(const Bytes& p, uint32_t handle = kHandle) {
    return EAPPeerStateMachine::PacketIn(handle, p.data(), p.size());
  }
  static Bytes request(uint8_t id, uint8_t type) { return {1, id, 0, 6, type, 0x11}; }
  uint32_t state(uint32_t handle = kHandle) { return EAPPeerStateMachine::SessionState(handle); }

  static constexpr uint32_t kHandle = 0x5E551D;
  krv::testing::ConfigTestEnv config;
  krv::testing::EventCapture events;
  ScriptedMethod method;
  LayerLog layer;
  EapMethodDescriptor descriptor{};
  const EapMethodDescriptor* list[2] = {};
  EapPeerOutbound outbound{recordSend, recordComplete, recordPrompt};
};

}  // namespace eap_peer_fixture
