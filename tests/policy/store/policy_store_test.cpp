#include "policy/store/policy_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "services/policy/policy_services.h"
#include "policy/store/policy_store_events.h"
#include "policy/store/policy_validate.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "shared/guid.h"
#include "tests/policy/golden_images.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/policy_image_builder.h"

namespace {

using krv::testing::EventCapture;
using krv::testing::FakeDiagsNotifications;
using krv::testing::FakeSessionCore;
using krv::testing::PolicyImageBuilder;
using namespace krv::policy;

std::atomic<int> storeTestEvaluations{0};
void storeTestEvaluation(uint32_t mask) {
  EXPECT_EQ(mask, 0u);
  ++storeTestEvaluations;
}

std::vector<uint8_t> documentImage(const std::u16string& name, uint32_t id = 0, uint32_t flags = 0) {
  return PolicyImageBuilder(name, kPolicyTypeServerDocument, id).featureFlags(flags).rule(7).build();
}

class PolicyStoreTest : public krv::testing::EngineTest {
 protected:
  explicit PolicyStoreTest(FakeSessionCore::Rpc mode = FakeSessionCore::Rpc::Inline) : session_(mode) {}

  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(policyStoreStart());
    store_ = policyStore();
    store_->setEvaluationRoutine(storeTestEvaluation);
    storeTestEvaluations = 0;
  }
  void TearDown() override {
    session_.pump();
    // The engine thread may still be releasing its share of a request whose
    // waiter has already returned.
    session_.settle();
    policyStoreStop();
    devInfoListFree();
    EngineTest::TearDown();
  }

  PolicyBlob* load(const std::vector<uint8_t>& image, uint32_t flags = 0) {
    return store_->load(image.data(), image.size(), flags);
  }
  // The names of the images a full walk meets.
  std::vector<std::u16string> walk() {
    std::vector<std::u16string> names;
    PolicyBlob* cursor = nullptr;
    while (PolicyBlob* p = store_->nextLoaded(&cursor)) names.emplace_back(policyText16(p, p->name));
    return names;
  }
  std::u16string attribute(uint16_t id) {
    const DevInfoAttribute* a = devInfoFindAttribute(id);
    if (!a) return u"<none>";
    return std::u16string(reinterpret_cast<const char16_t*>(a->value));
  }

  EventCapture events_;
  FakeSessionCore session_;
  FakeDiagsNotifications diags_;
  PolicyStore* store_ = nullptr;
};

TEST_F(PolicyStoreTest, LoadKeepsACopyAndReportsAServerPolicy) {
  const std::vector<uint8_t> source = documentImage(u"Corp");
  PolicyBlob* image = load(source);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(static_cast<const void*>(image), static_cast<const void*>(source.data()));
  EXPECT_EQ(image->referenceCount, 1u);  // the list's
  EXPECT_EQ(image->changed, 1u);
  EXPECT_EQ(walk(), std::vector<std::u16string>{u"Corp"});
  EXPECT_TRUE(events_.reported(EV_ZAN_PRIVATE_POLICY_LOADED, std::u16string(u"Corp"), 0u)) << events_.dump();
  EXPECT_TRUE(events_.reported(EV_POLICY_LOADED, std::u16string(u"Corp")));
  EXPECT_EQ(events_.count(EV_NAC_POLICY_LOADED), 0u);
  // The applied policy goes to the device information and diagnostics on the engine thread.
  EXPECT_EQ(attribute(kDevInfoAppliedPolicyName), u"Corp");
  EXPECT_EQ(attribute(kDevInfoAppliedNacPolicyName), u"<none>");
  EXPECT_EQ(diags_.rulesets(), (std::vector<std::pair<std::string, uint32_t>>{{"Corp", 1}}));
  EXPECT_EQ(diags_.connectorGroupReports(), std::vector<const PolicyBlob*>{image});
  EXPECT_EQ(session_.notifyCodes(), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 0}}));
  EXPECT_EQ(storeTestEvaluations, 0);  // server documents are evaluated by their push
  EXPECT_EQ(store_->updateState(), 0u);
}

TEST_F(PolicyStoreTest, NacClassPolicy) {
  session_.nacVerbosePolling = true;
  PolicyBlob* image = load(PolicyImageBuilder(u"Posture").classFlag(1).featureFlags(0x40).rule(1).build());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->featureFlags, 0x40u | kPolicyFeatureNacVerbose);
  EXPECT_EQ(store_->updateState(), kPolicyUpdateStateRequested);
  EXPECT_TRUE(events_.reported(EV_NAC_POLICY_LOADED, std::u16string(u"Posture")));
  EXPECT_EQ(attribute(kDevInfoAppliedNacPolicyName), u"Posture");
  EXPECT_TRUE(diags_.rulesets().empty());
  EXPECT_TRUE(diags_.connectorGroupReports().empty());
  session_.nacVerbosePolling = false;
  EXPECT_EQ(load(PolicyImageBuilder(u"Quiet").classFlag(1).build())->featureFlags, 0u);
  store_->setUpdateState(kPolicyUpdateStateApplied);
  EXPECT_EQ(store_->updateState(), kPolicyUpdateStateApplied);
}

TEST_F(PolicyStoreTest, ReplacementBySameIdWaitsForTheReader) {
  load(documentImage(u"first", 0x80000001));
  PolicyBlob* cursor = nullptr;
  PolicyBlob* held = store_->nextLoaded(&cursor);
  ASSERT_NE(held, nullptr);
  events_.clear();
  load(documentImage(u"second", 0x80000001));
  EXPECT_EQ(walk(), std::vector<std::u16string>{u"second"});
  EXPECT_EQ(store_->listedCount(), 2u);  // the first stays until its reader is done
  EXPECT_EQ(held->removed, 1u);
  EXPECT_EQ(policyText16(held, held->name), u"first");
  EXPECT_EQ(events_.count(EV_ZAN_PRIVATE_POLICY_UNLOADED), 0u);
  store_->release(held, false);
  EXPECT_EQ(store_->listedCount(), 1u);
  EXPECT_TRUE(events_.reported(EV_ZAN_PRIVATE_POLICY_UNLOADED, std::u16string(u"first"), 0x80000001u));
  // Id 0 never replaces.
  load(documentImage(u"third"));
  load(documentImage(u"fourth"));
  EXPECT_EQ(walk(), (std::vector<std::u16string>{u"second", u"third", u"fourth"}));
}

TEST_F(PolicyStoreTest, ReleaseRules) {
  PolicyBlob* image = load(documentImage(u"one"));
  const std::vector<uint8_t> other = documentImage(u"other");
  store_->release(const_cast<PolicyBlob*>(reinterpret_cast<const PolicyBlob*>(other.data())), true);  // not listed
  EXPECT_EQ(store_->listedCount(), 1u);
  PolicyBlob* cursor = nullptr;
  ASSERT_EQ(store_->nextLoaded(&cursor), image);
  store_->release(image, true);  // removed: the list's reference goes
  EXPECT_EQ(walk(), std::vector<std::u16string>{});
  store_->release(image, true);  // already removed: nothing
  EXPECT_EQ(store_->listedCount(), 1u);
  store_->release(image, false);  // the reader's reference
  EXPECT_EQ(store_->listedCount(), 0u);
}

TEST_F(PolicyStoreTest, CopyLoadedPolicies) {
  const std::vector<uint8_t> a = documentImage(u"alpha");
  const std::vector<uint8_t> b = documentImage(u"beta-beta");
  load(a);
  load(b);
  const uint64_t total = a.size() + b.size();
  EXPECT_EQ(store_->copyLoadedPolicies(nullptr, 0), total);
  std::vector<uint8_t> out(total - 1, 0xEE);
  EXPECT_EQ(store_->copyLoadedPolicies(out.data(), out.size()), total);
  // The first whole, the second (one byte too many) not at all.
  std::vector<uint8_t> expected = a;
  const PolicyBlobHeader& header = *reinterpret_cast<const PolicyBlobHeader*>(out.data());
  EXPECT_EQ(header.changed, 1u);  // as kept: the loaded image's word
  EXPECT_EQ(uint64_t{header.listLink}, 0u);
  EXPECT_EQ(header.referenceCount, 0u);
  std::memcpy(expected.data() + 120, &header.changed, 4);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + a.size(), out.end(), [](uint8_t v) { return v == 0xEE; }));
  // A copy loads again.
  std::vector<uint8_t> whole(total);
  ASSERT_EQ(store_->copyLoadedPolicies(whole.data(), whole.size()), total);
  EXPECT_TRUE(policyValidateBlob(whole.data() + a.size(), b.size()));
}

TEST_F(PolicyStoreTest, LoadBufferStepsByTotalLength) {
  std::vector<uint8_t> buffer = documentImage(u"one");
  const size_t first = buffer.size();
  std::vector<uint8_t> broken = documentImage(u"broken");
  broken[40] = 0xFF;  // the name's count: the image is invalid and skipped
  buffer.insert(buffer.end(), broken.begin(), broken.end());
  const std::vector<uint8_t> three = documentImage(u"three");
  buffer.insert(buffer.end(), three.begin(), three.end());
  EXPECT_EQ(store_->loadBuffer(buffer.data(), buffer.size(), 0), 2u);
  EXPECT_EQ(walk(), (std::vector<std::u16string>{u"one", u"three"}));

  store_->removeById(0);
  // A second header whose total length is 0 ends the walk.
  std::vector<uint8_t> zero = documentImage(u"one");
  zero.resize(first + 200, 0);
  EXPECT_EQ(store_->loadBuffer(zero.data(), zero.size(), 0), 1u);
  // A header that is cut off or passes the end ends it too.
  store_->removeById(0);
  std::vector<uint8_t> cut = documentImage(u"one");
  cut.insert(cut.end(), three.begin(), three.begin() + 100);
  EXPECT_EQ(store_->loadBuffer(cut.data(), cut.size(), 0), 1u);
  std::vector<uint8_t> passing = documentImage(u"one");
  passing.insert(passing.end(), three.begin(), three.end() - 4);
  EXPECT_EQ(store_->loadBuffer(passing.data(), passing.size(), 0), 1u);
  EXPECT_EQ(store_->loadBuffer(nullptr, 500, 0), 0u);
}

TEST_F(PolicyStoreTest, BuiltinPrioritiesAndEvaluation) {
  PolicyBlob* builtin = load(PolicyImageBuilder(u"b", kPolicyTypeBuiltin, 0x80000002).rule(100).rule(90).build());
  EXPECT_EQ(storeTestEvaluations, 1);  // built-ins are evaluated at once
  const auto rules = policyArray<PolicyRule>(builtin, builtin->rules);
  EXPECT_EQ(rules[0].priority, 60u);
  EXPECT_EQ(rules[1].priority, 90u);
  PolicyBlob* pushed = load(PolicyImageBuilder(u"p").rule(100).build());
  EXPECT_EQ(policyArray<PolicyRule>(pushed, pushed->rules)[0].priority, 100u);
  load(PolicyImageBuilder(u"quiet", kPolicyTypeBuiltin).rule(1).build(), kPolicyLoadNoEvaluation);
  load(PolicyImageBuilder(u"list", kPolicyTypePassthruList).rule(1).build());
  EXPECT_EQ(storeTestEvaluations, 1);
}

TEST_F(PolicyStoreTest, RemovalByTypeForgetsTheWebGatewayPolicy) {
  const std::vector<uint8_t> builtin = PolicyImageBuilder(u"swg", kPolicyTypeBuiltin, kPolicyIdWebGatewayInternal).build();
  PolicyBlob* gateway = policyLoad(builtin.data(), builtin.size(), kPolicyLoadNoEvaluation);
  ASSERT_NE(gateway, nullptr);
  store_->setWebGatewayPolicy(gateway);
  store_->removeById(kPolicyTypeServerDocument);
  EXPECT_EQ(store_->webGatewayPolicy(), gateway);
  store_->removeById(kPolicyTypeBuiltin);
  EXPECT_EQ(store_->webGatewayPolicy(), nullptr);
}

TEST_F(PolicyStoreTest, ReputationSummaryAndRemoval) {
  EXPECT_FALSE(store_->reputationInUse());
  store_->removeById(0);  // an empty list: the summary is recomputed (to 0)
  EXPECT_FALSE(store_->reputationInUse());
  load(documentImage(u"rep", 0, kPolicyFeatureReputation));
  load(PolicyImageBuilder(u"b", kPolicyTypeBuiltin).rule(1).build(), kPolicyLoadNoEvaluation);
  EXPECT_TRUE(store_->reputationInUse());
  EXPECT_TRUE(policyReputationInUse());
  store_->removeById(kPolicyTypeServerDocument);
  EXPECT_FALSE(store_->reputationInUse());
  EXPECT_EQ(walk(), std::vector<std::u16string>{u"b"});
  store_->removeById(0);
  EXPECT_EQ(store_->listedCount(), 0u);
}

TEST_F(PolicyStoreTest, NamesAndFeatureFlags) {
  load(documentImage(u"a", 0, 0x10));
  load(PolicyImageBuilder(u"nac").classFlag(1).build());
  load(documentImage(u"b", 0, 0x4));
  char16_t names[16];
  ASSERT_EQ(store_->listNames(names, 16, kPolicyTypeServerDocument, 0), kStatusSuccess);
  EXPECT_EQ(std::u16string(names), u"a,b");
  char16_t small[3] = {u'x', u'x', u'x'};
  store_->listNames(small, 3, kPolicyTypeServerDocument, 0);  // cut silently
  EXPECT_EQ(std::u16string(small), u"a,");
  store_->listNames(names, 16, kPolicyTypeBuiltin, 0);
  EXPECT_EQ(std::u16string(names), u"");
  uint32_t flags = 0;
  EXPECT_EQ(store_->getFeatureFlags(&flags, kPolicyTypeServerDocument, 0), kStatusSuccess);
  EXPECT_EQ(flags, 0x10u);
  EXPECT_EQ(store_->getFeatureFlags(&flags, kPolicyTypeBuiltin, 0), kStatusNotFound);
}

TEST_F(PolicyStoreTest, AddressListPolicies) {
  const struct {
    const char16_t* list;
    uint32_t type, action, flags;
    bool built;
  } cases[] = {
      {u"10.0.0.0/8;192.0.2.1:443,198.51.100.0/24", 3, kPolicyActionPassthruByRoute, 0, true},
      {u"10.0.0.1;reports.example", 3, kPolicyActionPassthruByRoute, 0, false},  // no names without flag 128
      {u"reports.example", 2, kPolicyActionAllow, kPolicyListHostNames, true},
      {u"", 4, kPolicyActionBlock, 0, false},
      {u";;", 4, kPolicyActionBlock, 0, false},  // no entries
      {u"10.0.0.1;;10.0.0.2", 4, kPolicyActionBlock, 0, true},
  };
  for (const auto& c : cases) {
    PolicyBlob* image = store_->setDataGatewayPolicy(c.list, c.type, c.action, u"Block pushed", c.flags);
    EXPECT_EQ(image != nullptr, c.built) << std::string(c.list, c.list + std::char_traits<char16_t>::length(c.list));
    if (image) {
      EXPECT_TRUE(policyValidateBlob(image, image->totalLength));
      store_->clearDataGatewayPolicy(image);
    }
  }
  EXPECT_EQ(store_->listedCount(), 0u);

  PolicyBlob* gw =
      store_->setDataGatewayPolicy(u"10.0.0.0/8;192.0.2.1:443,198.51.100.0/24;reports.example", kPolicyTypeBuiltin,
                                   kPolicyActionAllow, u"Diags Datapipe", kPolicyListHostNames);
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(gw->referenceCount, 2u);
  EXPECT_EQ(gw->policyId, 0u);
  EXPECT_EQ(gw->changed, 1u);
  EXPECT_EQ(policyText16(gw, gw->name), u"Diags Datapipe");
  const PolicyRule& rule = policyArray<PolicyRule>(gw, gw->rules)[0];
  EXPECT_EQ(rule.active, 1u);
  EXPECT_EQ(rule.priority, 50u);
  EXPECT_EQ(policyText16(gw, rule.name), u"Diags Datapipe");
  EXPECT_EQ(policyArray<PolicyCondition>(gw, rule.conditions)[0].code, kPolicyCondAny);
  const PolicyAction& action = policyArray<PolicyAction>(gw, rule.actions)[0];
  EXPECT_EQ(action.code, kPolicyActionAllow);
  EXPECT_EQ(action.kind, kPolicyParamTraffic);
  const auto* params = policyRecordAt<PolicyTrafficParams>(gw, policyActionU64(action));
  EXPECT_EQ(params->noServiceParams, 1);
  const auto pairs = policyArray<PolicyAddressPair>(gw, params->include);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(silNetPrefixLength(pairs[0].remote.address), 8);
  EXPECT_EQ(silNetPort(&pairs[1].remote.address), 0);  // the port is a range
  const auto ports = policyArray<PolicyPortRange>(gw, pairs[1].remote.ports);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].low, 443);
  EXPECT_EQ(ports[0].high, 443);
  EXPECT_EQ(silNetPrefixLength(pairs[1].local.address), 24);
  EXPECT_EQ(pairs[2].remote.kind, kPolicyAddressKindName);
  EXPECT_EQ(policyText8(gw, pairs[2].remote.text), "reports.example");
  // Inserted at the head, without evaluation, replacement or notification.
  load(documentImage(u"doc"));
  EXPECT_EQ(walk(), (std::vector<std::u16string>{u"Diags Datapipe", u"doc"}));
  EXPECT_EQ(storeTestEvaluations, 0);
  store_->clearDataGatewayPolicy(gw);
  EXPECT_EQ(walk(), std::vector<std::u16string>{u"doc"});
  EXPECT_EQ(store_->listedCount(), 1u);

  PolicyBlob* swg = store_->setDataGatewayPolicy(u"10.0.0.1", 2, kPolicyActionSwg, nullptr, 0);
  ASSERT_NE(swg, nullptr);
  EXPECT_EQ(uint64_t{swg->name.count}, 0u);
  const PolicyAction& swgAction =
      policyArray<PolicyAction>(swg, policyArray<PolicyRule>(swg, swg->rules)[0].actions)[0];
  EXPECT_EQ(policyRecordAt<PolicyTrafficParams>(swg, policyActionU64(swgAction))->swgFallback, kPolicyActionSwg);
  store_->clearDataGatewayPolicy(swg);
}

TEST_F(PolicyStoreTest, StaleDataGatewayPointerIsHarmless) {
  PolicyBlob* gw = store_->setDataGatewayPolicy(u"10.0.0.1", kPolicyTypeBuiltin, kPolicyActionAllow, u"gw", 0);
  ASSERT_NE(gw, nullptr);
  const uint64_t size = gw->totalLength;
  store_->removeById(0);  // session end
  EXPECT_EQ(walk(), std::vector<std::u16string>{});
  EXPECT_EQ(store_->listedCount(), 1u);  // still the caller's
  // A new image of the same size cannot take the block the caller still names.
  PolicyBlob* fresh = store_->setDataGatewayPolicy(u"10.0.0.2", kPolicyTypeBuiltin, kPolicyActionAllow, u"gw", 0);
  ASSERT_EQ(uint64_t{fresh->totalLength}, size);
  EXPECT_NE(fresh, gw);
  store_->clearDataGatewayPolicy(gw);  // drops only the caller's reference
  EXPECT_EQ(walk(), std::vector<std::u16string>{u"gw"});
  EXPECT_EQ(store_->listedCount(), 1u);
  store_->clearDataGatewayPolicy(fresh);
  EXPECT_EQ(store_->listedCount(), 0u);
}

TEST_F(PolicyStoreTest, InvalidImagesAreNotLoaded) {
  std::vector<uint8_t> image = documentImage(u"x");
  EXPECT_EQ(store_->load(image.data(), image.size() - 4, 0), nullptr);  // passes what is available
  image[image.size() - 2] = 'x';                                        // the name is not terminated
  EXPECT_EQ(load(image), nullptr);
  EXPECT_EQ(store_->load(nullptr, 0, 0), nullptr);
  EXPECT_EQ(store_->listedCount(), 0u);
  EXPECT_TRUE(session_.notifyCodes().empty());
}

TEST_F(PolicyStoreTest, FindApplicationGroup) {
  PolicyBlob* image = load(krv::testing::goldenImages()[5].image);  // one application group
  ASSERT_NE(image, nullptr);
  const Guid id = guidFromString("01234567-89ab-cdef-0123-456789abcdef");
  const PolicyAppGroup* group = policyFindAppGroup(image, id);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(policyText8(image, group->name), "Mail");
  Guid other = id;
  other.bytes[15] ^= 1;  // the second half decides as well
  EXPECT_EQ(policyFindAppGroup(image, other), nullptr);
  EXPECT_EQ(policyFindAppGroup(nullptr, id), nullptr);
}

// --- the forced evaluation -----------------------------------------------------------------------

class PolicyStoreQueuedTest : public PolicyStoreTest {
 protected:
  PolicyStoreQueuedTest() : PolicyStoreTest(FakeSessionCore::Rpc::Queue) {}
};

TEST_F(PolicyStoreQueuedTest, TheWaitIsBounded) {
  store_->timeouts.evaluationWaitMs = 20;
  load(PolicyImageBuilder(u"b", kPolicyTypeBuiltin).rule(1).build());  // nobody runs the engine thread
  EXPECT_EQ(storeTestEvaluations, 0);
  EXPECT_EQ(session_.queued(), 1u);
  session_.pump();  // the late request still runs and frees itself
  EXPECT_EQ(storeTestEvaluations, 1);
}

TEST_F(PolicyStoreQueuedTest, AppliedReportRunsOnTheEngineThread) {
  load(documentImage(u"Corp"));
  EXPECT_EQ(attribute(kDevInfoAppliedPolicyName), u"<none>");
  EXPECT_EQ(session_.pump(), 1u);
  EXPECT_EQ(attribute(kDevInfoAppliedPolicyName), u"Corp");
}

class PolicyStoreRefusedTest : public PolicyStoreTest {
 protected:
  PolicyStoreRefusedTest() : PolicyStoreTest(FakeSessionCore::Rpc::Refuse) {}
};

TEST_F(PolicyStoreRefusedTest, AFailedPostIsNotWaitedFor) {
  store_->timeouts.evaluationWaitMs = 60000;
  load(PolicyImageBuilder(u"b", kPolicyTypeBuiltin).rule(1).build());
  load(documentImage(u"Corp"));  // the applied report is dropped
  EXPECT_EQ(storeTestEvaluations, 0);
  EXPECT_EQ(session_.refused, 2);
  EXPECT_EQ(attribute(kDevInfoAppliedPolicyName), u"<none>");
}

class PolicyStoreThreadTest : public PolicyStoreTest {
 protected:
  PolicyStoreThreadTest() : PolicyStoreTest(FakeSessionCore::Rpc::Thread) {}
};

struct StoreLoadOnEngineThread {
  RequestBlock block;
  PolicyStore* store;
  const std::vector<uint8_t>* image;
  std::atomic<PolicyBlob*> loaded{nullptr};
};

Status storeLoadOnEngineThread(void* context, Status) {
  auto* r = static_cast<StoreLoadOnEngineThread*>(context);
  r->loaded = r->store->load(r->image->data(), r->image->size(), 0);
  return kStatusSuccess;
}

TEST_F(PolicyStoreThreadTest, LoadOnTheEngineThreadEvaluatesInline) {
  store_->timeouts.evaluationWaitMs = 60000;
  const std::vector<uint8_t> image = PolicyImageBuilder(u"b", kPolicyTypeBuiltin).rule(1).build();
  StoreLoadOnEngineThread request{};
  request.store = store_;
  request.image = &image;
  request.block.completion = storeLoadOnEngineThread;
  request.block.completionContext = &request;
  ASSERT_EQ(rpcQueueRequest(&request.block, 0), kStatusSuccess);
  ASSERT_TRUE(session_.settle());
  EXPECT_NE(request.loaded.load(), nullptr);
  EXPECT_EQ(storeTestEvaluations, 1);
  // Off the engine thread the caller waits for the pass.
  load(PolicyImageBuilder(u"c", kPolicyTypeBuiltin).rule(1).build());
  EXPECT_EQ(storeTestEvaluations, 2);
}

}  // namespace
