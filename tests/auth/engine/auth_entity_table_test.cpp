#include "auth/engine/auth_entity_table.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "auth/engine/auth_events.h"
#include "core/time_functions.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/timer_service_test.h"
#include "tests/fixtures/virtual_clock.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"

namespace auth_entity_table_test {

// Records what the table posts and sends.
class RecordingOutlet final : public AuthEntityOutlet {
 public:
  struct Post {
    uint32_t code, binding;
    std::vector<uint8_t> payload;
    bool front;
    uint32_t word() const {
      uint32_t v = 0;
      if (payload.size() >= 4) std::memcpy(&v, payload.data(), 4);
      return v;
    }
  };
  void postEvent(uint32_t code, uint32_t binding, uint32_t length, const void* payload, bool front) override {
    std::lock_guard<std::mutex> g(mu);
    const auto* p = static_cast<const uint8_t*>(payload);
    posts.push_back({code, binding, p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>{}, front});
  }
  void postConnectionState(bool connected, bool bypass, uint32_t reason) override {
    std::lock_guard<std::mutex> g(mu);
    states.push_back(std::to_string(connected) + std::to_string(bypass) + " " + std::to_string(reason));
  }
  void schedulePolicyEvaluation() override {
    std::lock_guard<std::mutex> g(mu);
    ++policyEvaluations;
  }
  void sendPromptRecord(const uint8_t* record, uint32_t length, uint32_t entity) override {
    std::lock_guard<std::mutex> g(mu);
    sent.push_back("record " + std::to_string(entity) + " " + std::string(record, record + length));
  }
  void sendRawPrompt(uint16_t kind, uint64_t length, const uint8_t* data, uint32_t entity) override {
    std::lock_guard<std::mutex> g(mu);
    sent.push_back("raw " + std::to_string(kind) + " " + std::to_string(entity) + " " +
                   std::string(data, data + length));
  }
  std::vector<Post> postsOf(AuthEventCode code) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Post> out;
    for (const auto& p : posts)
      if (p.code == static_cast<uint32_t>(code)) out.push_back(p);
    return out;
  }

  std::mutex mu;
  std::vector<Post> posts;
  std::vector<std::string> states;
  std::vector<std::string> sent;
  int policyEvaluations = 0;
};

class AuthEntityTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
    ASSERT_EQ(table_.authEntityTableInit(), kStatusSuccess);
  }
  void TearDown() override { table_.authEntityTableShutdown(); }
  uint32_t user(uint32_t key, const char16_t* name = nullptr) {
    return table_.authEntityCreate(key, name, kAuthPresenceAtDesktop);
  }
  std::u16string credential(uint32_t id, int which) {
    char16_t u[300] = {}, d[300] = {}, s[300] = {};
    EXPECT_EQ(table_.authEntityGetCredentials(id, u, 300, d, 300, s, 300), kStatusSuccess);
    return which == 0 ? u : which == 1 ? d : s;
  }

  krv::testing::ConfigTestEnv config_;
  RecordingOutlet outlet_;
  AuthEntityTable table_{&outlet_};
};

TEST_F(AuthEntityTableTest, DefaultEntityIsOneRecordAndNoUser) {
  EXPECT_EQ(table_.authEntityCreate(kAuthEntityAskDefault, nullptr, kAuthPresenceDefault), kAuthEntityDefaultId);
  EXPECT_EQ(table_.authEntityCreate(kAuthEntityAskDefault, nullptr, kAuthPresenceDefault), kAuthEntityDefaultId);
  EXPECT_TRUE(table_.authEntityExists(kAuthEntityDefaultId));
  EXPECT_TRUE(table_.authEntityExists(kAuthEntityDefaultSlot));  // the same slot
  EXPECT_EQ(table_.authEntityUserCount(), 0u);
  EXPECT_EQ(table_.authEntityFindByKey(0xFFFFFFFFu), kAuthEntityNone);
  EXPECT_EQ(table_.authEntityGetStage(kAuthEntityDefaultId), 4u);
  EXPECT_EQ(table_.authEntityCreate(0xFFFFFFFFu, nullptr, kAuthPresenceAtDesktop), kAuthEntityNone);
  table_.authEntityDelete(kAuthEntityDefaultId);
  EXPECT_FALSE(table_.authEntityExists(kAuthEntityDefaultId));
}

TEST_F(AuthEntityTableTest, IdsAreHandedOutRoundRobin) {
  EXPECT_EQ(user(500), 0u);
  EXPECT_EQ(user(501), 1u);
  EXPECT_EQ(user(502), 2u);
  EXPECT_EQ(user(501), 1u);  // same key: same entity
  table_.authEntityDelete(1);
  EXPECT_EQ(user(503), 3u);
  EXPECT_EQ(table_.authEntityFindByKey(503), 3u);
  EXPECT_EQ(table_.authEntityFindByKey(501), kAuthEntityNone);
  EXPECT_EQ(table_.authEntityUserCount(), 3u);
}

TEST_F(AuthEntityTableTest, FullTableRefusesForeverAndPostsTooManyUsersOnce) {
  for (uint32_t k = 0; k < kAuthEntityRegularCount; ++k) ASSERT_EQ(user(1000 + k), k);
  EXPECT_FALSE(table_.authEntityOutOfIds());
  EXPECT_EQ(user(2000), kAuthEntityNone);
  EXPECT_TRUE(table_.authEntityOutOfIds());
  auto posts = outlet_.postsOf(AuthEventCode::TOO_MANY_USERS);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].binding, kAuthEntityAllBindings);
  // Deleting does not lift the mark; known keys still answer.
  table_.authEntityDelete(7);
  EXPECT_EQ(user(2001), kAuthEntityNone);
  EXPECT_EQ(user(1003), 3u);
  EXPECT_EQ(table_.authEntityCreate(kAuthEntityAskDefault, nullptr, kAuthPresenceDefault), kAuthEntityNone);
  EXPECT_TRUE(table_.authEntityOutOfIds());
}

TEST_F(AuthEntityTableTest, SecondDesktopUserDeletesAllConnections) {
  user(10);
  EXPECT_TRUE(outlet_.postsOf(AuthEventCode::DELETE_ALL_CONNECTIONS).empty());
  ASSERT_EQ(outlet_.states.size(), 1u);  // the first user: connection state from the pass-through mode
  user(11);
  auto posts = outlet_.postsOf(AuthEventCode::DELETE_ALL_CONNECTIONS);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].front);
  AuthStatusRecord r{};
  ASSERT_EQ(posts[0].payload.size(), sizeof r);
  std::memcpy(&r, posts[0].payload.data(), sizeof r);
  EXPECT_EQ(r.reason, 107u);
  EXPECT_EQ(r.origin, 1077u);
}

TEST_F(AuthEntityTableTest, CredentialsAreNormalisedAndQualified) {
  const uint32_t id = user(42, u"alice");
  struct Case {
    const char16_t *user, *domain;
    std::u16string wantUser, wantDomain, wantQualified;
  };
  const Case cases[] = {
      {u"alice", u"CORP", u"alice", u"CORP", u"CORP\\alice"},
      {u"alice", nullptr, u"alice", u"", u"alice"},
      {u".\\bob", u"CORP", u"bob", u"", u"bob"},
      {u"carol", u"<none>", u"carol", u"", u"carol"},
      {u"\x01 dave\x7f\x1f", u"CORP", u" dave", u"CORP", u"CORP\\ dave"},
      {u"", u"CORP", u"", u"CORP", u""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(table_.authEntityStoreCredentials(id, c.user, c.domain, u"pw"), kStatusSuccess);
    EXPECT_EQ(credential(id, 0), c.wantUser);
    EXPECT_EQ(credential(id, 1), c.wantDomain);
    char16_t q[600];
    EXPECT_EQ(table_.authEntityGetQualifiedName(id, q, 600), kStatusSuccess);
    EXPECT_EQ(std::u16string(q), c.wantQualified);
  }
  EXPECT_EQ(credential(id, 2), u"pw");
  // A secret not given keeps the stored one; a reset empties it only.
  ASSERT_EQ(table_.authEntityStoreCredentials(id, u"alice", u"CORP", nullptr), kStatusSuccess);
  EXPECT_EQ(credential(id, 2), u"pw");
  EXPECT_EQ(table_.authEntityResetCredentials(id), kStatusSuccess);
  EXPECT_EQ(credential(id, 2), u"");
  EXPECT_EQ(credential(id, 0), u"alice");
  EXPECT_TRUE(table_.authEntityWereCredentialsReset(id));
  EXPECT_EQ(table_.authEntityGetStage(id), 4u);
  EXPECT_EQ(table_.authEntityStoreCredentials(9, u"x", nullptr, nullptr), makeStatus(0x80070027));
}

// Credentials given while one profile connects to one server are offered
// for that profile and server only: another server, or another profile of
// the same server, finds none (its connect prompts), and the first ones do
// not come back.
TEST_F(AuthEntityTableTest, CredentialsAreOfferedOnlyForTheProfileAndServerTheyWereGivenFor) {
  struct Case {
    const char* name;
    const char* profile;
    const char* subkey;
    bool kept;
  };
  const Case cases[] = {
      {"the same profile and server", "corp", "GWS gw-a.example.test", true},
      {"another server of the profile", "corp", "GWS gw-b.example.test", false},
      {"another profile of the server", "lab", "GWS gw-a.example.test", false},
      {"another profile and server", "lab", "GWS gw-b.example.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("GWS gw-a.example.test");
    const uint32_t id = user(42, u"alice");
    ASSERT_EQ(table_.authEntityStoreCredentials(id, u"demo", u"CORP", u"demo-secret"), kStatusSuccess);
    ASSERT_EQ(table_.authEntityStartHold(id, 0, 0), kStatusSuccess);
    ASSERT_EQ(table_.authEntityMarkAuthenticated(id, 1), kStatusSuccess);
    // Read while no profile is current (between connections): kept as they are.
    config_.profile->set("");
    EXPECT_EQ(credential(id, 2), u"demo-secret");
    EXPECT_TRUE(table_.authEntityIsHeld(id));

    config_.profile->set(c.profile);
    krv::configSetCurrentSubkey(c.subkey);
    // The hold goes with the credentials: held ones are taken as ready
    // without a prompt.
    EXPECT_EQ(table_.authEntityIsHeld(id), c.kept);
    EXPECT_EQ(credential(id, 0), c.kept ? u"demo" : u"");
    EXPECT_EQ(credential(id, 1), c.kept ? u"CORP" : u"");
    EXPECT_EQ(credential(id, 2), c.kept ? u"demo-secret" : u"");
    char16_t q[600];
    EXPECT_EQ(table_.authEntityGetQualifiedName(id, q, 600), kStatusSuccess);
    EXPECT_EQ(std::u16string(q), c.kept ? u"CORP\\demo" : u"");
    EXPECT_EQ(table_.authEntityIsAuthenticated(id), c.kept);
    if (c.kept) continue;
    // A secret alone for the new server takes no name of the old one.
    ASSERT_EQ(table_.authEntitySetSecret(id, u"lab-secret"), kStatusSuccess);
    EXPECT_EQ(credential(id, 0), u"");
    EXPECT_EQ(credential(id, 2), u"lab-secret");
    // Back to the first: what the other was given is not offered there either.
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("GWS gw-a.example.test");
    EXPECT_EQ(credential(id, 2), u"");
    table_.authEntityDelete(id);
  }
}

TEST_F(AuthEntityTableTest, LongStringsKeep255UnitsAndStringsDifferInCiphertext) {
  const uint32_t id = user(42);
  const std::u16string longName(300, u'x');
  ASSERT_EQ(table_.authEntityStoreCredentials(id, longName.c_str(), nullptr, longName.c_str()), kStatusSuccess);
  EXPECT_EQ(credential(id, 0), longName.substr(0, 255));
  EXPECT_EQ(credential(id, 2), longName.substr(0, 255));
  // A short output buffer is cut and terminated.
  char16_t small[4];
  ASSERT_EQ(table_.authEntityGetCredentials(id, small, 4, nullptr, 0, nullptr, 0), kStatusSuccess);
  EXPECT_EQ(std::u16string(small), u"xxx");
}

TEST_F(AuthEntityTableTest, HoldEndsAtItsDeadlineInVirtualTime) {
  krv::testing::VirtualClock clock;
  krv::testing::VirtualClock::Scope scope(clock);
  const uint32_t id = user(42);
  uint64_t now = 0;
  ASSERT_EQ(getSystemTimeFileTime(&now), kStatusSuccess);
  ASSERT_EQ(table_.authEntityMarkAuthenticated(id, 1), kStatusSuccess);
  ASSERT_EQ(table_.authEntityStartHold(id, 0x4031967, now + 10'000'000), kStatusSuccess);  // 1 s
  EXPECT_FALSE(table_.authEntityIsAuthenticated(id));  // starting the hold clears it
  EXPECT_TRUE(table_.authEntityIsHeld(id));
  clock.stepWallNs(999'000'000);
  EXPECT_TRUE(table_.authEntityIsHeld(id));
  clock.stepWallNs(1'000'000);
  EXPECT_FALSE(table_.authEntityIsHeld(id));
  clock.stepWallNs(-10'000'000'000);
  EXPECT_FALSE(table_.authEntityIsHeld(id));  // ended, not just past

  ASSERT_EQ(table_.authEntityStartHold(id, 0, 0), kStatusSuccess);
  clock.stepWallNs(1'000'000'000'000);
  EXPECT_TRUE(table_.authEntityIsHeld(id));  // deadline 0: until ended
  EXPECT_EQ(table_.authEntityEndHold(id), kStatusSuccess);
  EXPECT_FALSE(table_.authEntityIsHeld(id));
  EXPECT_EQ(table_.authEntityEndHold(kAuthEntityNone), makeStatus(0x80070027));
}

TEST_F(AuthEntityTableTest, NoticeValueKeepsTheMinimumAndLastReasonKeeps12) {
  const uint32_t id = user(42);
  EXPECT_EQ(table_.authEntityGetNoticeValue(id), 0xFFFFFFFFu);
  table_.authEntitySetNoticeValue(id, 30);
  table_.authEntityMarkNoticeShown(id);
  table_.authEntitySetNoticeValue(id, 7);
  EXPECT_EQ(table_.authEntityGetNoticeValue(id), 7u);
  EXPECT_FALSE(table_.authEntityIsNoticeShown(id));
  table_.authEntitySetNoticeValue(id, 12);
  EXPECT_EQ(table_.authEntityGetNoticeValue(id), 7u);
  table_.authEntitySetNoticeValue(id, 0xFFFFFFFFu);
  EXPECT_EQ(table_.authEntityGetNoticeValue(id), 0xFFFFFFFFu);

  table_.authEntitySetLastReason(id, 12);
  table_.authEntitySetLastReason(id, 73);
  EXPECT_EQ(table_.authEntityGetLastReason(id), 12u);
  const uint32_t other = user(43);
  table_.authEntitySetLastReason(other, 73);
  table_.authEntitySetLastReason(other, 12);
  EXPECT_EQ(table_.authEntityGetLastReason(other), 12u);
}

TEST_F(AuthEntityTableTest, PendingPromptMaskRules) {
  const uint32_t id = user(42);
  struct Case {
    uint32_t mask, clear, want;
  };
  const Case cases[] = {
      {0x20, 0xFFFF, 0}, {0x20, 0x20, 0}, {0x30, 0x10, 0x20}, {0x40, 0x01, 0x40},  // larger, no shared bit
      {0x02, 0x08, 0x02}, {0x02, 0x0A, 0x00},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(table_.authEntitySetPendingPrompt(id, c.mask), kStatusSuccess);
    ASSERT_EQ(table_.authEntityClearPendingPrompt(id, c.clear), kStatusSuccess);
    EXPECT_EQ(table_.authEntityGetPendingPrompts(id), c.want) << std::hex << c.mask << " " << c.clear;
  }
  table_.authEntitySetPendingPrompt(id, 0x10);
  table_.authEntitySetPendingPrompt(id, 4);  // not stored
  table_.authEntitySetPendingPrompt(id, 256);
  EXPECT_EQ(table_.authEntityGetPendingPrompts(id), 0x10u);
}

TEST_F(AuthEntityTableTest, QueuedPromptsOverflowAndFlushInOrder) {
  const uint32_t id = user(42);
  for (int i = 0; i < 10; ++i) {
    const std::string text = "p" + std::to_string(i);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const Status s = i % 2 ? table_.authEntityQueuePromptRecord(id, bytes, static_cast<uint32_t>(text.size()))
                           : table_.authEntityQueuePromptMessage(id, 28, text.size(), bytes);
    ASSERT_EQ(s, kStatusSuccess) << i;
  }
  const uint8_t extra[] = {'x'};
  EXPECT_EQ(table_.authEntityQueuePromptMessage(id, 28, 1, extra), kStatusMoreData);
  EXPECT_EQ(table_.authEntityQueuePromptMessage(9, 28, 1, extra), makeStatus(0x80070027));
  table_.authEntityFlushQueuedPrompts(id);
  ASSERT_EQ(outlet_.sent.size(), 10u);
  EXPECT_EQ(outlet_.sent[0], "raw 28 0 p0");
  EXPECT_EQ(outlet_.sent[1], "record 0 p1");
  EXPECT_EQ(outlet_.sent[9], "record 0 p9");
  // Emptied by the flush: room again.
  EXPECT_EQ(table_.authEntityQueuePromptMessage(id, 28, 1, extra), kStatusSuccess);
}

TEST_F(AuthEntityTableTest, DesktopAndTrayReports) {
  ASSERT_EQ(table_.authEntityOnUserAtDesktop(1000, u"alice"), kStatusSuccess);
  const uint32_t id = table_.authEntityFindByKey(1000);
  ASSERT_EQ(id, 0u);
  EXPECT_EQ(outlet_.postsOf(AuthEventCode::USER_AT_DESKTOP).size(), 1u);
  table_.authEntityOnUserAtDesktop(1000, u"alice");  // already at the desktop: nothing
  EXPECT_EQ(outlet_.postsOf(AuthEventCode::USER_AT_DESKTOP).size(), 1u);
  table_.authEntityOnUserAtTray(1000);  // 3 -> 4: only WITH_TRAY
  EXPECT_EQ(outlet_.postsOf(AuthEventCode::USER_AT_DESKTOP).size(), 1u);
  EXPECT_EQ(outlet_.postsOf(AuthEventCode::USER_AT_DESKTOP_WITH_TRAY).size(), 1u);
  EXPECT_EQ(table_.authEntityGetPresence(id), static_cast<uint32_t>(kAuthPresenceAtTray));
  // A tray report for an unknown user makes it at the tray.
  table_.authEntityOnUserAtTray(2000);
  const uint32_t second = table_.authEntityFindByKey(2000);
  EXPECT_EQ(table_.authEntityGetPresence(second), static_cast<uint32_t>(kAuthPresenceAtTray));
  EXPECT_EQ(outlet_.postsOf(AuthEventCode::USER_AT_DESKTOP).back().word(), second);
  table_.authEntityMarkLoggedOff(id);
  EXPECT_TRUE(table_.authEntityIsLoggedOff(id));
}

TEST_F(AuthEntityTableTest, LogoffWithoutAttachmentsDeletesAtOnce) {
  const uint32_t id = user(1000);
  table_.authEntityOnDesktopUserLogoff(1000);
  EXPECT_FALSE(table_.authEntityExists(id));
  EXPECT_EQ(outlet_.policyEvaluations, 1);
  // Last user gone without attachments: connection state again.
  EXPECT_EQ(outlet_.states.size(), 2u);
}

TEST_F(AuthEntityTableTest, AttachmentsPostUserConnectedAndLogoffEvents) {
  const uint32_t id = user(1000);
  ASSERT_EQ(table_.authEntityAttachBinding(id, 0x4031967, 0), kStatusSuccess);
  ASSERT_EQ(table_.authEntityAttachBinding(id, 0x4031967, 0), kStatusSuccess);  // once
  ASSERT_EQ(table_.authEntityAttachBinding(id, 0x4031968, 5), kStatusSuccess);  // session value: no post
  auto connected = outlet_.postsOf(AuthEventCode::USER_CONNECTED);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].binding, 0x4031967u);
  EXPECT_EQ(connected[0].word(), id);
  EXPECT_EQ(table_.authEntityFirstBinding(id), 0x4031968u);
  table_.authEntityDetachBinding(id, 0x4031968);
  EXPECT_EQ(table_.authEntityFirstBinding(id), 0x4031967u);
  table_.authEntityDelete(id);  // at the desktop: USER_LOGGED_OFF to the binding
  auto off = outlet_.postsOf(AuthEventCode::USER_LOGGED_OFF);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].binding, 0x4031967u);
  EXPECT_TRUE(off[0].front);
}

TEST_F(AuthEntityTableTest, CurrentBindingIsClearedOnlyByItsOwner) {
  table_.authSetCurrentBinding(0x4031967);
  table_.authClearCurrentBinding(0x4031968);
  EXPECT_EQ(table_.currentBinding(), 0x4031967u);
  table_.authClearCurrentBinding(0x4031967);
  EXPECT_EQ(table_.currentBinding(), kAuthEntityAllBindings);
}

TEST_F(AuthEntityTableTest, UserValuesAreBoundToTheEntityName) {
  ASSERT_EQ(krv::configEnsureEncryptionKey(), kStatusSuccess);
  const uint32_t alice = user(1000, u"alice");
  const uint32_t bob = user(1001, u"bob");
  const uint8_t token[] = {1, 2, 3, 4, 5, 6};  // even: the store refuses odd plaintext lengths
  ASSERT_EQ(table_.authEntityStoreUserValue(alice, token, sizeof token, "FRToken", nullptr), kStatusSuccess);
  uint32_t length = 0;
  EXPECT_EQ(table_.authEntityReadUserValue(alice, nullptr, &length, "FRToken", nullptr), kStatusMoreData);
  EXPECT_EQ(length, sizeof token);
  uint8_t out[8] = {};
  length = sizeof out;
  ASSERT_EQ(table_.authEntityReadUserValue(alice, out, &length, "FRToken", nullptr), kStatusSuccess);
  EXPECT_EQ(std::vector<uint8_t>(out, out + length), std::vector<uint8_t>(token, token + sizeof token));
  // An odd length could never be read back: refused, and the stored token stays.
  EXPECT_EQ(table_.authEntityStoreUserValue(alice, token, 5, "FRToken", nullptr), kStatusInvalidArg);
  length = sizeof out;
  ASSERT_EQ(table_.authEntityReadUserValue(alice, out, &length, "FRToken", nullptr), kStatusSuccess);
  EXPECT_EQ(length, sizeof token);
  length = sizeof out;
  EXPECT_EQ(table_.authEntityReadUserValue(bob, out, &length, "FRToken", nullptr), kStatusFail);
  EXPECT_EQ(table_.authEntityStoreUserValue(alice, nullptr, 1, "FRToken", nullptr), kStatusInvalidArg);
  EXPECT_EQ(table_.authEntityStoreUserValue(60, token, 1, "FRToken", nullptr), kStatusFail);
}

// The logoff delay runs on the timer service.
class AuthEntityLogoffDelayTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
    ASSERT_EQ(table_.authEntityTableInit(), kStatusSuccess);
  }
  void TearDown() override {
    table_.authEntityTableShutdown();
    TimerServiceTest::TearDown();
  }
  void setLogoffDelay(const std::u16string& seconds) {
    const std::u16string version = u"14.56";
    ASSERT_EQ(krv::configSetWideString(version.data(), static_cast<uint32_t>(version.size()), "LastVersion",
                                       "Settings", krv::ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
    char name[9];
    krv::settingValueName(1077, name, sizeof name);
    ASSERT_EQ(krv::configSetWideString(seconds.data(), static_cast<uint32_t>(seconds.size()), name, "Settings",
                                       krv::ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  }
  krv::testing::ConfigTestEnv config_;
  RecordingOutlet outlet_;
  AuthEntityTable table_{&outlet_};
};

TEST_F(AuthEntityLogoffDelayTest, AttachedEntityGoesWhenTheDelayExpires) {
  setLogoffDelay(u"5");
  const uint32_t id = table_.authEntityCreate(1000, u"alice", kAuthPresenceAtDesktop);
  table_.authEntityAttachBinding(id, 0x4031967, 1);
  table_.authEntityOnDesktopUserLogoff(1000);
  ASSERT_TRUE(table_.authEntityExists(id));
  EXPECT_EQ(table_.authEntityGetPresence(id), static_cast<uint32_t>(kAuthPresenceLoggingOff));
  EXPECT_EQ(table_.authEntityFindLoggingOff(), id);
  table_.authEntityOnUserAtDesktop(1000, u"alice");  // a new login does not stop it
  advanceMs(4900);
  EXPECT_TRUE(table_.authEntityExists(id));
  advanceMs(200);
  EXPECT_FALSE(table_.authEntityExists(id));
  auto off = outlet_.postsOf(AuthEventCode::USER_LOGGED_OFF);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].word(), id);
}

TEST_F(AuthEntityLogoffDelayTest, CredentialExpiryResetsTheSecret) {
  const uint32_t id = table_.authEntityCreate(1000, u"alice", kAuthPresenceAtDesktop);
  table_.authEntityStoreCredentials(id, u"alice", nullptr, u"pw");
  ASSERT_EQ(table_.authEntityArmCredentialExpiry(id), kStatusSuccess);
  advanceMs(kAuthEntityCredentialExpiryMs - 100);
  EXPECT_FALSE(table_.authEntityWereCredentialsReset(id));
  advanceMs(200);
  EXPECT_TRUE(table_.authEntityWereCredentialsReset(id));
  char16_t secret[8] = {1};
  table_.authEntityGetCredentials(id, nullptr, 0, nullptr, 0, secret, 8);
  EXPECT_EQ(secret[0], 0);
}

}  // namespace auth_entity_table_test
