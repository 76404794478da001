#include "auth/supplicant/eap_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "auth/supplicant/common_blob.h"
#include "auth/supplicant/eap_layer_events.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "services/auth/auth_services.h"
#include "auth/engine/eap_r3_service.h"
#include "core/packet_queue.h"
#include "tests/auth/supplicant/eap_layer_harness.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_auth_engine.h"
#include "tests/fixtures/event_capture.h"

namespace eap_layer_test {

using Bytes = std::vector<uint8_t>;

// Records every event posted to a binding, with its payload.

Status layerTestCredentials(uint32_t, uint32_t, char16_t* user, uint32_t userUnits, char16_t* domain,
                            uint32_t domainUnits, char16_t* password, uint32_t passwordUnits) {
  auto put = [](char16_t* out, uint32_t units, const char16_t* text) {
    if (out == nullptr) return;
    const size_t n = std::char_traits<char16_t>::length(text);
    ASSERT_LT(n, units);
    std::memcpy(out, text, 2 * (n + 1));
  };
  put(user, userUnits, u"jane");
  put(domain, domainUnits, u"CORP");
  put(password, passwordUnits, u"secret");
  return kStatusSuccess;
}

// Scripted type-25 method: answers every request and, on request, reports
// success with a fixed key.
struct LayerMethod {
  uint32_t handle = 0;
  int closes = 0;
};
LayerMethod* gLayerMethod = nullptr;

Status layerMethodOpen(uint32_t handle, const EapMethodId&, const char*, uint32_t, void** context) {
  gLayerMethod->handle = handle;
  *context = gLayerMethod;
  return kStatusSuccess;
}
void layerMethodClose(void*) { ++gLayerMethod->closes; }
Status layerMethodProcess(void*, const uint8_t* request) {
  auto* answer = static_cast<uint8_t*>(std::malloc(6));
  const uint8_t bytes[6] = {2, request[1], 0, 6, request[4], 0x42};
  std::memcpy(answer, bytes, 6);
  return eapMethodSendResponse(gLayerMethod->handle, answer, nullptr);
}
uint32_t layerMethodProgress(void*) { return kEapProgressSuccess; }
Status layerMethodKeys(void*, EapKeyMaterial** keys) {
  auto* k = static_cast<EapKeyMaterial*>(std::malloc(4 + 8));
  k->length = 8;
  std::memset(k->bytes, 0x77, 8);
  *keys = k;
  return kStatusSuccess;
}

const EapMethodDescriptor kLayerMethodDescriptor = {
    25, 0, 0, "Layer test method", layerMethodOpen, layerMethodClose, layerMethodProcess, layerMethodProgress,
    nullptr, layerMethodKeys, nullptr, nullptr};
const EapMethodDescriptor* const kLayerMethods[] = {&kLayerMethodDescriptor, nullptr};

class EapLayerTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    gLayerMethod = &method;
    eap_layer_harness::startEapLayer(layerTestCredentials, kLayerMethods);
    eapSetNextHandle(kEapFirstHandle);
    binding.bindingId = 0x1234;
    binding.entityId = 0;
  }
  void TearDown() override {
    run();
    eap_layer_harness::stopEapLayer(binding);
    eapSetMethodList(nullptr);
    gLayerMethod = nullptr;
    EngineTest::TearDown();
  }
  // Runs the service messages and the peer events until both are idle.
  void run() { eap_layer_harness::runEapQueues(); }
  static Bytes attributeFor(const Bytes& packet) { return eapBuildPacketAttribute(packet.data(), packet.size()); }
  Status deliver(const Bytes& packet) {
    const Bytes attribute = attributeFor(packet);
    return eapDeliverServerPacket(binding, attribute.data(), attribute.size(), 1);
  }

  krv::testing::ConfigTestEnv config;
  krv::testing::EventCapture events;
  krv::testing::FakeAuthEngine posted;
  LayerMethod method;
  EapBinding binding;
};

TEST_F(EapLayerTest, ConversationToAcceptedWithKeys) {
  EXPECT_EQ(deliver({1, 1, 0, 5, 1}), kStatusSuccess);  // Identity opens the session
  EXPECT_EQ(binding.sessionState, 1u);
  EXPECT_EQ(binding.sessionHandle, kEapFirstHandle);
  run();
  auto got = posted.takePostedEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 14u);
  EXPECT_EQ(got[0].id, 0x1234u);
  const std::string identity = "CORP\\jane";
  Bytes identityAnswer = {2, 1, 0, static_cast<uint8_t>(5 + identity.size()), 1};
  identityAnswer.insert(identityAnswer.end(), identity.begin(), identity.end());
  EXPECT_EQ(got[0].payload, attributeFor(identityAnswer));

  EXPECT_EQ(deliver({1, 2, 0, 6, 26, 0}), kStatusSuccess);  // Nak
  run();  // the server waits for each answer
  EXPECT_EQ(deliver({1, 3, 0, 6, 25, 0}), kStatusSuccess);  // the method
  run();
  got = posted.takePostedEvents();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, attributeFor({2, 2, 0, 7, 3, 25, 13}));
  EXPECT_EQ(got[1].payload, attributeFor({2, 3, 0, 6, 25, 0x42}));

  EXPECT_EQ(deliver({3, 4, 0, 4}), kStatusSuccess);
  run();
  got = posted.takePostedEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 75u);
  EXPECT_EQ(got[0].payload, (Bytes{16, 0, 0, 0, 8, 0, 0, 0, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0, 0, 0, 0}));
  // No key byte in any event.
  for (const auto& e : events.events()) {
    const Bytes key(8, 0x77);
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), key.begin(), key.end()), e.record.end()) << e.describe();
  }

  EXPECT_EQ(eapCloseBindingSession(binding), kStatusSuccess);
  run();
  EXPECT_EQ(method.closes, 1);
  EXPECT_EQ(EAPPeerStateMachine::SessionCount(), 0u);
  EXPECT_EQ(eapHandleMapSize(), 0u);
  EXPECT_EQ(eapCloseBindingSession(binding), kStatusNotFound);
}

TEST_F(EapLayerTest, DeliveryEdgeList) {
  struct Case {
    const char* name;
    Bytes attribute;
    Status status;
    uint32_t eventId;  // 0: none
  };
  const Bytes good = attributeFor({1, 1, 0, 5, 1});
  Bytes shortBlob = good;
  shortBlob[4] = static_cast<uint8_t>(good.size());  // the blob claims the whole attribute
  Bytes noPassthru = good;
  noPassthru[14] = 9;  // the segment becomes an unknown type
  Bytes tiny = {0x03, 0x10, 0x0D, 0x00, 0x09, 0, 0, 0, 4, 0, 10, 0, 0};
  Bytes segment4 = {0x03, 0x10, 0x12, 0x00, 14, 0, 0, 0, 4, 0, 10, 0, 0, 0, 5, 0, 4, 0};
  const std::vector<Case> cases = {
      {"13 bytes", tiny, kStatusEapLayerMalformed, 24500},
      {"blob claims more than the attribute", shortBlob, kStatusEapLayerMalformed, 24500},
      {"no type-5 segment", noPassthru, kStatusEapLayerMalformed, 0},
      {"segment without packet (the blob check refuses it)", segment4, kStatusEapLayerMalformed, 24500},
      {"a response", attributeFor({2, 1, 0, 5, 1}), kStatusEapLayerRefused, 24501},
      {"first packet a success", attributeFor({3, 1, 0, 4}), kStatusEapLayerRefused, 24501},
      {"first packet a failure passes on", attributeFor({4, 1, 0, 4}), kStatusSuccess, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.eventId != 0 ? events.count(c.eventId) : 0;
    EXPECT_EQ(eapDeliverServerPacket(binding, c.attribute.data(), c.attribute.size(), 1), c.status);
    if (c.eventId != 0) {
      EXPECT_EQ(events.count(c.eventId), before + 1);
    }
    EXPECT_EQ(binding.sessionState, 0u);
  }
  run();
  EXPECT_TRUE(posted.takePostedEvents().empty());
  // Not installed: refused.
  eapLayerRemoveTable();
  EXPECT_EQ(deliver({1, 1, 0, 5, 1}), kStatusEapLayerRefused);
  eapLayerInstallTable();
  // The second request of the binding goes to its open session.
  EXPECT_EQ(deliver({1, 1, 0, 5, 1}), kStatusSuccess);
  EXPECT_EQ(deliver({1, 2, 0, 5, 1}), kStatusSuccess);
  EXPECT_EQ(binding.sessionHandle, kEapFirstHandle);
  EXPECT_EQ(eapHandleMapSize(), 1u);
}

TEST_F(EapLayerTest, FailureIsRejectedWithTheSessionStatus) {
  EXPECT_EQ(deliver({1, 1, 0, 6, 25, 0}), kStatusSuccess);
  run();
  posted.takePostedEvents();
  // The method reported success; a Failure after unconditional success is
  // ignored, so end it through the layer's result path directly.
  EXPECT_EQ(eapLayerR3SessionComplete(binding.sessionHandle, makeStatus(0x80120003), nullptr), kStatusSuccess);
  auto got = posted.takePostedEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 74u);
  EXPECT_EQ(got[0].payload, eapRejectedPayload(makeStatus(0x80120003)));
  const uint32_t* words = reinterpret_cast<const uint32_t*>(got[0].payload.data());
  EXPECT_EQ(words[0], 0x80070001u);
  EXPECT_EQ(words[1], 132u);
  EXPECT_EQ(words[2], 0x80120003u);
  EXPECT_EQ(words[5], 892u);
  EXPECT_EQ(words[6], 0xFFFFFFFFu);
  // An unmapped handle: dropped with a trace.
  EXPECT_EQ(eapLayerR3SessionComplete(0x99, kStatusSuccess, nullptr), kStatusSuccess);
  EXPECT_TRUE(eapLayerR3SendPacket(0x99, Bytes{2, 1, 0, 5, 1}.data()));
  EXPECT_TRUE(posted.takePostedEvents().empty());
  EXPECT_EQ(events.count(krv::eap::EV_EAPLAYER_EAP_SESSION_EVENT_DISCARDED), 2u);
}

TEST(EapLayerReasons, MappingTable) {
  struct Case {
    uint32_t status;
    uint32_t reason;
  };
  const std::vector<Case> cases = {{0x80120003, 132}, {0x8012000A, 128}, {0x80130002, 0}, {0x80120001, 130},
                                   {0x80120002, 131}, {0x80120004, 133}, {0x80120005, 134}, {0x80120006, 135},
                                   {0x80120000, 128}, {0x80070001, 0},   {0xA0120001, 130}};
  for (const Case& c : cases) EXPECT_EQ(eapRejectReason(makeStatus(c.status)), c.reason) << std::hex << c.status;
}

TEST(EapLayerHandles, StepOverZeroAndAllOnes) {
  eapSetNextHandle(0xFFFFFFFE);
  EXPECT_EQ(eapTakeHandle(), 0xFFFFFFFEu);
  EXPECT_EQ(eapTakeHandle(), 1u);
  eapSetNextHandle(0);
  EXPECT_EQ(eapTakeHandle(), 1u);
  eapSetNextHandle(kEapFirstHandle);
  EXPECT_EQ(eapTakeHandle(), 0x5E551Du);
  EXPECT_EQ(eapTakeHandle(), 0x5E551Eu);
}

TEST(EapLayerPayloads, AcceptedWithoutKeys) {
  EXPECT_EQ(eapAcceptedPayload(nullptr), (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(EapLayerEvents, TableWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::eap::kEapLayerEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(krv::eap::kEapLayerEvents));
}

}  // namespace eap_layer_test

namespace eap_layer_test {

TEST_F(EapLayerTest, RegistrationFillsTheEngineSlots) {
  const AuthEapSlots& slots = authEapSlots();
  ASSERT_NE(slots.installLayerTable, nullptr);
  ASSERT_NE(slots.getSupportedTypes, nullptr);
  EXPECT_EQ(slots.makeUserContext, nullptr);  // the machines come with registerEapMachines
  char16_t text[8] = {};
  uint32_t bytes = 0;
  EXPECT_EQ(slots.getSupportedTypes(text, 8, &bytes), kStatusSuccess);
  EXPECT_EQ(std::u16string(text), u"25,13");
  EXPECT_EQ(bytes, 12u);
  EXPECT_EQ(slots.getSupportedTypes(text, 5, &bytes), kStatusMoreData);
  eapLayerRemoveTable();
  EXPECT_EQ(slots.installLayerTable(), kStatusSuccess);
  EXPECT_EQ(deliver({1, 1, 0, 5, 1}), kStatusSuccess);
}

}  // namespace eap_layer_test
