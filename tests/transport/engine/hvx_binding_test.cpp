// The binding's requests through the running engine: built by the owner's
// builders (any thread), applied on the engine thread to the connection of
// the current security context.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "services/hvx/hvx_services.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_binding_test {

using namespace krv::hvx;

class HvxBindingTest : public krv::testing::HvxEngineTest {
 protected:
  // A connection whose current security context is 41 (previous 40).
  uint32_t securedConnection(HvxConnection** out) {
    const uint32_t handle = newConnection(out);
    onEngine([&] {
      (*out)->hSecurityContext = 41;
      (*out)->hPreviousSecurityContext = 40;
    });
    return handle;
  }
  static std::u16string text(const char16_t* t) { return t ? std::u16string(t) : std::u16string(u"(none)"); }
};

TEST_F(HvxBindingTest, TextKindsKeepTheirLatestCopy) {
  HvxConnection* c = nullptr;
  const uint32_t handle = securedConnection(&c);
  ASSERT_GE(hvxPostText(handle, 41, 12345, u"first"), 0);
  ASSERT_GE(hvxPostText(handle, 41, 12345, u"second"), 0);
  ASSERT_GE(hvxPostText(handle, 41, 12346, u"other"), 0);
  ASSERT_GE(hvxPostText(handle, 41, 7, u"entity"), 0);
  settleEngine();
  onEngine([&] {
    EXPECT_EQ(text(c->pEntityText12345), u"second");
    EXPECT_EQ(c->ulEntityText12345Kind, 12345u);
    EXPECT_EQ(text(c->pEntityText12346), u"other");
    EXPECT_EQ(text(c->pEntityText), u"entity");
    EXPECT_EQ(c->ulEntityTextKind, 7u);
  });
  // A text without characters clears its slot.
  ASSERT_GE(hvxPostText(handle, 41, 12345, nullptr), 0);
  settleEngine();
  onEngine([&] { EXPECT_EQ(c->pEntityText12345, nullptr); });
  releaseConnection(handle);
  EXPECT_TRUE(settleRelease(handle));
}

TEST_F(HvxBindingTest, OnlyTheCurrentContextIsApplied) {
  HvxConnection* c = nullptr;
  const uint32_t handle = securedConnection(&c);
  ASSERT_GE(hvxPostText(handle, 40, 7, u"previous"), 0);  // ignored quietly
  ASSERT_GE(hvxPostText(handle, 99, 7, u"stranger"), 0);  // ignored and traced
  ASSERT_GE(hvxPostBindingState(handle, 40, 3), 0);
  settleEngine();
  onEngine([&] {
    EXPECT_EQ(c->pEntityText, nullptr);
    EXPECT_EQ(c->ulFlags & 0x10200000u, 0u);
  });
  releaseConnection(handle);
  EXPECT_TRUE(settleRelease(handle));
}

TEST_F(HvxBindingTest, ARequestForAReleasedConnectionChangesNothing) {
  HvxConnection* c = nullptr;
  const uint32_t handle = securedConnection(&c);
  releaseConnection(handle);
  EXPECT_TRUE(settleRelease(handle));
  // The handle is gone: the engine completes (and frees) the requests
  // without touching any record.
  ASSERT_GE(hvxPostText(handle, 41, 12345, u"late"), 0);
  ASSERT_GE(hvxPostBindingState(handle, 41, 7), 0);
  settleEngine();
  EXPECT_EQ(hvxLookupConnection(handle, 0), nullptr);
}

TEST_F(HvxBindingTest, StateBitsSetAndClearTheSecurityFlags) {
  struct Case {
    uint32_t before, before2, flags, after, after2;
  } cases[] = {
      {0x10200000u, 0x100000u, 0, 0, 0},                     // 0 clears all three
      {0, 0, 0x1, 0, 0x100000u},                             // redirects allowed
      {0, 0, 0x2, 0x200000u, 0},                             // secured
      {0, 0, 0x6, 0x10200000u, 0},                           // secured, full
      {0x10000000u, 0, 0x2, 0x200000u, 0},                   // without 0x4 the full bit goes
      {0x10200000u, 0, 0x1, 0x200000u, 0x100000u},           // without 0x2 the full bit goes
  };
  HvxConnection* c = nullptr;
  const uint32_t handle = securedConnection(&c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    onEngine([&] {
      c->ulFlags = (c->ulFlags & ~0x10200000u) | k.before;
      c->ulFlags2 = (c->ulFlags2 & ~0x100000u) | k.before2;
    });
    ASSERT_GE(hvxPostBindingState(handle, 41, k.flags), 0);
    settleEngine();
    onEngine([&] {
      EXPECT_EQ(c->ulFlags & 0x10200000u, k.after);
      EXPECT_EQ(c->ulFlags2 & 0x100000u, k.after2);
    });
  }
  releaseConnection(handle);
  EXPECT_TRUE(settleRelease(handle));
}

TEST_F(HvxBindingTest, ParametersReachTheRecord) {
  HvxConnection* c = nullptr;
  const uint32_t handle = securedConnection(&c);
  const uint32_t block[7] = {4, 16, 16, 2, 20, 1, 16};
  ASSERT_GE(hvxPostBindingParameters(handle, 41, 8, 4, 7, block, 9), 0);
  settleEngine();
  onEngine([&] {
    EXPECT_EQ(c->ulSecurityFlags, 8u);
    EXPECT_EQ(c->dpLevel, 4u);
    EXPECT_EQ(c->dpClass, 7u);
    EXPECT_EQ(c->secBlockParams.cbIntegrityCheck, 4u);
    EXPECT_EQ(c->secBlockParams.cbEncMac, 20u);
    EXPECT_EQ(c->secBlockParams.cbCtrModeEncMac, 16u);
    EXPECT_EQ(c->ulSecurityMessageLength, 9u);
  });
  releaseConnection(handle);
  EXPECT_TRUE(settleRelease(handle));
}

TEST_F(HvxBindingTest, ABindingIndicationIsForwardedToTheSessionCore) {
  HvxConnection* c = nullptr;
  const uint32_t handle = securedConnection(&c);
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_GE(hvxPostIndication(handle, 13, bytes, sizeof bytes), 0);
  settleEngine();
  const auto indications = session_->hvxIndications();
  ASSERT_EQ(indications.size(), 1u);
  EXPECT_EQ(indications[0].code, HVX_REQ_FORWARD_INDICATION);
  EXPECT_EQ(indications[0].handle, handle);
  // The record behind the handle: null word, null copy, code, length, bytes.
  const auto& p = indications[0].payload;
  ASSERT_EQ(p.size(), sizeof(HvxBindingIndicationData) - 4 + sizeof bytes);
  uint32_t code = 0;
  uint64_t length = 0;
  std::memcpy(&code, p.data() + 12, 4);
  std::memcpy(&length, p.data() + 20, 8);
  EXPECT_EQ(code, 13u);
  EXPECT_EQ(length, sizeof bytes);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 28, p.end()), std::vector<uint8_t>(bytes, bytes + 5));
  session_->pump();
  releaseConnection(handle);
  EXPECT_TRUE(settleRelease(handle));
}

}  // namespace hvx_binding_test
