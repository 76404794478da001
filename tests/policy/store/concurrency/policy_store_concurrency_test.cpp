// The policy store and the connector-group index under concurrent use:
// readers walk the loaded images, read the rules' active words and match
// flows while the engine thread "rpc" writes those words and other threads
// replace images, install and clear address-list policies; connector-group
// lookups race index updates. Nothing may race (ThreadSanitizer), and the
// heaps are empty at teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "policy/image/policy_parser.h"
#include "policy/store/address_list_match.h"
#include "policy/store/connector_group_index.h"
#include "policy/store/policy_match.h"
#include "policy/store/policy_store.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"

namespace {

// The trigger pass stand-in: on the engine thread, flips every rule's active
// word and clears the changed flags, as the real pass writes them.
void concurrencyEvaluation(uint32_t) {
  PolicyBlob* cursor = nullptr;
  while (PolicyBlob* image = policyStore()->nextLoaded(&cursor)) {
    for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
      auto& word = const_cast<PolicyRule&>(rule).active;
      policyWordStore(word, policyWordLoad(word) ^ 1);
    }
    policyWordStore(image->changed, 0);
  }
}

std::vector<uint8_t> compile(const std::string& xml, uint32_t type, uint32_t id) {
  return PolicyParser::create(xml.data(), xml.size(), type, id)->image();
}

std::vector<uint8_t> message90(uint16_t base, int groups) {
  std::vector<uint8_t> value;
  for (int i = 0; i < groups; ++i) {
    const uint16_t index = static_cast<uint16_t>(base + i);
    value.push_back(static_cast<uint8_t>(index));
    value.push_back(static_cast<uint8_t>(index >> 8));
    for (int b = 0; b < 16; ++b) value.push_back(static_cast<uint8_t>(b == 0 ? i + 1 : b == 15 ? i * 7 : 0));
  }
  std::vector<uint8_t> m = {90,
                            0,
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>((value.size() + 4) & 0xFF),
                            static_cast<uint8_t>((value.size() + 4) >> 8),
                            1,
                            0,
                            static_cast<uint8_t>(value.size() & 0xFF),
                            static_cast<uint8_t>(value.size() >> 8)};
  m.insert(m.end(), value.begin(), value.end());
  return m;
}

class PolicyStoreConcurrencyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(policyStoreStart());
    ASSERT_TRUE(connectorGroupIndexStart());
    policyStore()->setEvaluationRoutine(concurrencyEvaluation);
  }
  void TearDown() override {
    ASSERT_TRUE(session_.settle());
    connectorGroupIndexStop();
    policyStoreStop();
    devInfoListFree();
    EngineTest::TearDown();
  }
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Thread};
};

TEST_F(PolicyStoreConcurrencyTest, ReadersRaceReplacementsActiveWordsAndIndexUpdates) {
  const std::string rules =
      R"(<hostgroups><group id="corp"><names>*.corp.example</names><addresses>10.0.0.0/8</addresses></group>)"
      R"(</hostgroups><rule name="one" priority="3"><states><any/></states><actions><allow><addrs>)"
      R"(<addr><remaddr><ip>192.0.2.0</ip><prefix>24</prefix><port>443</port></remaddr></addr>)"
      R"(<addr><remaddr><hostgroup>corp</hostgroup></remaddr></addr>)"
      R"(<addr><remaddr><dn>*.mail.example</dn></remaddr></addr></addrs></allow></actions></rule>)"
      R"(<rule name="two"><actions><block><addrs><addr><remaddr><ip>198.51.100.7</ip></remaddr></addr></addrs>)"
      R"(</block></actions></rule>)";
  const std::vector<uint8_t> a = compile("<policy name=\"A\">" + rules + "</policy>", kPolicyTypeBuiltin, 0x80000009);
  const std::vector<uint8_t> b = compile("<policy name=\"B\">" + rules + "</policy>", kPolicyTypeBuiltin, 0x80000009);
  const std::vector<uint8_t> pushed = compile("<policy name=\"P\">" + rules + "</policy>", 6, 0);
  ASSERT_FALSE(a.empty());
  ASSERT_NE(policyStore()->load(pushed.data(), pushed.size(), 0), nullptr);

  std::atomic<bool> done{false};
  std::atomic<uint64_t> matches{0};
  std::vector<std::thread> threads;

  // Replacement by id, each load waiting for the engine thread's pass.
  threads.emplace_back([&] {
    for (int i = 0; i < 150; ++i) {
      const std::vector<uint8_t>& image = i % 2 ? b : a;
      EXPECT_NE(policyStore()->load(image.data(), image.size(), 0), nullptr);
    }
  });
  // Address-list policies installed and cleared, and whole-list removals.
  threads.emplace_back([&] {
    for (int i = 0; i < 150; ++i) {
      PolicyBlob* gw = policyStore()->setDataGatewayPolicy(u"reports.example;10.1.1.1", kPolicyTypeBuiltin,
                                                           kPolicyActionAllow, u"gw", kPolicyListHostNames);
      ASSERT_NE(gw, nullptr);
      if (i % 10 == 0) policyStore()->removeById(kPolicyTypeBuiltin);
      policyStore()->clearDataGatewayPolicy(gw);
    }
  });
  // Readers: walk, read the active words, match flows, copy the list.
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      SilSockAddress remote{};
      const char* text = r == 0 ? "192.0.2.9:443" : r == 1 ? "10.2.3.4:80" : "203.0.113.5:25";
      silSockAddressParseText(text, std::strlen(text), &remote, 0);
      std::vector<uint8_t> copy;
      while (!done.load()) {
        PolicyBlob* cursor = nullptr;
        while (PolicyBlob* image = policyStore()->nextLoaded(&cursor)) {
          for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
            (void)policyWordLoad(rule.active);
            for (const PolicyAction& action : policyArray<PolicyAction>(image, rule.actions)) {
              const auto* params = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(action));
              if (!params) continue;
              matches += policyMatchAddressList(nullptr, &remote, 6, "imap.mail.example", false, image, params->include,
                                                nullptr);
            }
          }
          (void)policyWordLoad(image->removed);
        }
        copy.resize(policyStore()->copyLoadedPolicies(nullptr, 0));
        policyStore()->copyLoadedPolicies(copy.data(), copy.size());
        (void)policyReputationInUse();
      }
    });
  }
  // Connector groups: one updater, two readers.
  threads.emplace_back([&] {
    for (int i = 0; i < 400; ++i) {
      const std::vector<uint8_t> m = message90(static_cast<uint16_t>(i), 1 + i % 20);
      connectorGroupIndex()->update(m.data(), static_cast<uint32_t>(m.size()));
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        for (int g = 0; g < 20; ++g) {
          Guid id{};
          id.bytes[0] = static_cast<uint8_t>(g + 1);
          id.bytes[15] = static_cast<uint8_t>(g * 7);
          uint16_t index = 0;
          connectorGroupIndex()->lookup(id, &index, true);
        }
      }
    });
  }

  threads[0].join();
  threads[1].join();
  threads[5].join();
  done = true;
  for (size_t i = 2; i < threads.size(); ++i) {
    if (threads[i].joinable()) threads[i].join();
  }
  EXPECT_GT(matches.load(), 0u);
  uint32_t listed = 0;
  PolicyBlob* cursor = nullptr;
  while (policyStore()->nextLoaded(&cursor)) ++listed;
  EXPECT_GE(listed, 1u);  // the pushed document stays
}

}  // namespace
