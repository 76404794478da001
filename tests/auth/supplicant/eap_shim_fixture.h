// Fixture of the supplicant-module tests: the real EAP layer and peer (its
// queues run by the test), the shipped method list, a credential reader the
// test sets, and the binding's events recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "auth/supplicant/eap_layer.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "auth/supplicant/tls_openssl.h"
#include "auth/supplicant/wpa_shim.h"
#include "auth/engine/eap_r3_service.h"
#include "services/auth/auth_services.h"
#include "testing/gateway/auth/eap/gateway_eap.h"
#include "tests/auth/supplicant/eap_layer_harness.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_auth_engine.h"
#include "config/config_store.h"

namespace eap_shim_fixture {

using Bytes = std::vector<uint8_t>;
using Posted = krv::testing::FakeAuthEngine::PostedEvent;


inline std::u16string gUser = u"jane";
inline std::u16string gDomain = u"CORP";
inline std::u16string gPassword = u"S3cret!";
inline Status shimCredentials(uint32_t, uint32_t, char16_t* user, uint32_t, char16_t* domain, uint32_t, char16_t* password,
                       uint32_t) {
  if (user) std::memcpy(user, gUser.c_str(), 2 * (gUser.size() + 1));
  if (domain) std::memcpy(domain, gDomain.c_str(), 2 * (gDomain.size() + 1));
  if (password) std::memcpy(password, gPassword.c_str(), 2 * (gPassword.size() + 1));
  return kStatusSuccess;
}

inline Bytes eapRequest(uint8_t id, uint8_t type, const Bytes& typeData) {
  const size_t n = 5 + typeData.size();
  Bytes p = {1, id, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), type};
  p.insert(p.end(), typeData.begin(), typeData.end());
  return p;
}
// MS-CHAPv2 type data {op, ms id, ms length, data}.
inline constexpr uint8_t kAuthChallenge[16] = {0x5B, 0x5D, 0x7C, 0x7D, 0x7B, 0x3F, 0x2F, 0x3E,
                                    0x3C, 0x2C, 0x60, 0x21, 0x32, 0x26, 0x26, 0x28};

// MS-CHAPv2 type data {op, ms id, ms length, data}.
inline Bytes msData(uint8_t op, uint8_t msId, const Bytes& rest) {
  const size_t n = 4 + rest.size();
  Bytes d = {op, msId, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}
inline Bytes msChallenge(uint8_t id, uint8_t msId) {
  Bytes rest = {16};
  rest.insert(rest.end(), kAuthChallenge, kAuthChallenge + 16);
  for (char c : std::string("radius")) rest.push_back(static_cast<uint8_t>(c));
  return eapRequest(id, 26, msData(1, msId, rest));
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class EapShimTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    setTypes(u"26,6");
    eap_layer_harness::startEapLayer(shimCredentials, nullptr);  // the shipped list: the supplicant module
    binding.bindingId = 3;
    binding.entityId = 0;
    gUser = u"jane";
    gDomain = u"CORP";
    gPassword = u"S3cret!";
  }
  void TearDown() override {
    eap_layer_harness::stopEapLayer(binding);
    EXPECT_EQ(shimContextCount(), 0u);
    EXPECT_EQ(tls_engine_users(), 0);
    EXPECT_EQ(shimKeyCount(), 0u);
    shimResetForTests();  // each test starts with the module's own registrations
    EngineTest::TearDown();
  }
  static void setTypes(const std::u16string& types) { eap_layer_harness::setSupportedEapTypes(types); }
  void run() { eap_layer_harness::runEapQueues(); }
  // A request in; the events the binding is given.
  std::vector<Posted> send(const Bytes& packet) {
    const Bytes wire = eap_layer_harness::serverAttribute(0x1003, krv::gateway::gwEapWritePacket(packet));
    EXPECT_EQ(eapDeliverServerPacket(binding, wire.data(), wire.size(), 1), kStatusSuccess);
    run();
    return events.takePostedEvents();
  }
  // The EAP response of a SEND_EAP_PACKET event, empty when none came.
  static Bytes responseOf(const std::vector<Posted>& posted) {
    for (const auto& p : posted)
      if (p.code == 14) {
        auto packet = krv::gateway::gwEapReadPacket(std::span(p.payload).subspan(4));
        return packet ? *packet : Bytes{};
      }
    return {};
  }
  static const Posted* find(const std::vector<Posted>& posted, uint32_t code) {
    for (const auto& p : posted)
      if (p.code == code) return &p;
    return nullptr;
  }
  // Identity, then the MS-CHAPv2 challenge; the response.
  Bytes toChallengeResponse() {
    const Bytes identity = responseOf(send(eapRequest(1, 1, {})));
    EXPECT_EQ(Bytes(identity.begin() + 5, identity.end()), text("CORP\\jane"));
    return responseOf(send(msChallenge(2, 7)));
  }
  std::vector<Posted> answer(Bytes record) {
    EXPECT_EQ(eapLayerUserInput(binding, record.data(), record.size()), kStatusSuccess);
    run();
    return events.takePostedEvents();
  }

  krv::testing::ConfigTestEnv config;
  krv::testing::FakeAuthEngine events;
  EapBinding binding;
};


}  // namespace eap_shim_fixture
