// The redirect check against the test gateway in the namespace bed: a
// gateway that announces option 0x400 in its Established leaves the check
// pending; the engine then asks its settings provider and either answers the
// gateway (item 0x8007, value 0) and accepts the connection locally, or ends
// the connection with reason 72 when the provider refuses the redirect.
#include <atomic>
#include <mutex>
#include <vector>

#include "transport/engine/hvx_redirect.h"
#include "transport/engine/hvx_settings.h"
#include "transport/frame/hvx_control_block.h"
#include "tests/transport/engine/privileged/hvx_bed_fixture.h"

namespace hvx_redirect_check_bed_test {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;

// The items 0x8007 the gateway receives, value bytes as sent.
class PoolItemRecorder final : public krv::gateway::ControlResponder {
 public:
  void onControlItem(krv::gateway::GatewaySession&, const HvxControlItem& item) override {
    if (item.type != kHvxControlPoolAnswer) return;
    std::lock_guard<std::mutex> g(mu_);
    values_.emplace_back(item.value, item.value + item.valueLength);
  }
  std::vector<std::vector<uint8_t>> values() {
    std::lock_guard<std::mutex> g(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> values_;
};

// The configuration store's answer with the status a test sets.
struct RefusingProvider {
  static inline std::atomic<Status> status{kStatusSuccess};
  static inline std::atomic<uint32_t> queries{0};
  static inline void (*storeDone)(RequestBlock*) = nullptr;
  static void done(RequestBlock* answer) {
    answer->status = status.load();
    storeDone(answer);
  }
  static Status check(RequestBlock* query, void (*finish)(RequestBlock*), const char16_t* a, const char16_t* b,
                      uint32_t word, const uint8_t* id) {
    queries.fetch_add(1);
    storeDone = finish;
    return hvxStoreRedirectCheck(query, done, a, b, word, id);
  }
  static Status fetch(HvxSettingsRequest* request, HvxConnection* connection) {
    return hvxLoadSettings(request, connection);
  }
};

class HvxRedirectCheckBedTest : public HvxBedTest {
 protected:
  void SetUp() override {
    HvxBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RefusingProvider::queries = 0;
    static const HvxSettingsProvider provider{RefusingProvider::fetch, nullptr, RefusingProvider::check};
    hvxSetSettingsProvider(&provider);
  }
  void TearDown() override {
    HvxBedTest::TearDown();
    hvxSetSettingsProvider(nullptr);
  }
  krv::gateway::TestGateway* poolGateway() {
    krv::gateway::GatewayConfig config;
    config.echoRpc = true;
    config.options |= 0x400;  // the server may redirect: the client's check stays pending
    krv::gateway::GatewayResponders responders;
    responders.control = &items_;
    return bed_->startGateway(config, responders);
  }

  PoolItemRecorder items_;
};

TEST_F(HvxRedirectCheckBedTest, AnAnsweredCheckTellsTheGatewayAndTheConnectionCarriesRpc) {
  RefusingProvider::status = kStatusSuccess;
  krv::gateway::TestGateway* gw = poolGateway();
  ASSERT_NE(gw, nullptr) << bed_->problem();
  startEngine();
  const uint32_t accepted = hvxAcceptedLocallyCount();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  ASSERT_TRUE(eventually([&] { return !items_.values().empty(); })) << "the gateway hears the check's answer";
  EXPECT_EQ(items_.values().size(), 1u);
  EXPECT_EQ(items_.values().front(), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(RefusingProvider::queries.load(), 1u);
  EXPECT_EQ(hvxAcceptedLocallyCount(), accepted + 1);
  HvxConnection* c = hvxLookupConnection(handle, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->ulFlags2 & kHvxFlag2RedirectCheckDone);
  EXPECT_FALSE(c->ulFlags & kHvxFlagRedirectPending);
  const std::vector<uint8_t> message = rpcMessage(42, 1, 64);
  send(handle, message);
  EXPECT_TRUE(eventually([&] { return receivedCopy() == message; })) << "RPC echoed after the check";
  EXPECT_TRUE(disconnectsCopy().empty());
}

TEST_F(HvxRedirectCheckBedTest, ARefusedCheckEndsTheConnectionWithReasonSeventyTwo) {
  RefusingProvider::status = kStatusRedirectRefused;
  krv::gateway::TestGateway* gw = poolGateway();
  ASSERT_NE(gw, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return !disconnectsCopy().empty(); }));
  EXPECT_EQ(disconnectsCopy(), std::vector<uint32_t>{kHvxReasonRedirectRefused});
  EXPECT_EQ(RefusingProvider::queries.load(), 1u);
  EXPECT_TRUE(items_.values().empty()) << "nothing answered to the gateway";
  EXPECT_TRUE(eventually([&] { return gw->stats().transport.abortsIn >= 1; })) << "the gateway is told";
}

TEST_F(HvxRedirectCheckBedTest, AGatewayWithoutRedirectsLeavesNothingToCheck) {
  krv::gateway::GatewayConfig config;
  config.echoRpc = true;  // options without 0x400
  krv::gateway::GatewayResponders responders;
  responders.control = &items_;
  ASSERT_NE(bed_->startGateway(config, responders), nullptr);
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  const std::vector<uint8_t> message = rpcMessage(42, 2, 16);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }));
  EXPECT_EQ(RefusingProvider::queries.load(), 0u);
  EXPECT_TRUE(items_.values().empty());
}

}  // namespace hvx_redirect_check_bed_test
