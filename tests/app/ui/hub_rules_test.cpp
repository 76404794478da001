// The menu-bar controller's rules without Qt: the icon and its animation on
// the virtual clock, the notices among Connected, Not connected and Server
// unreachable, the will-present rule and the markup escape, the shortcuts,
// the single-instance rule over a /proc of the test's own, and the OIDC and
// SAML address rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/ui/hub/menu_bar_icon.h"
#include "app/ui/hub/notification_rules.h"
#include "app/ui/hub/shortcuts.h"
#include "app/ui/hub/single_instance.h"
#include "app/ui/prompts/oidc_session.h"
#include "app/ui/prompts/saml_response.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/virtual_clock.h"

namespace hub_rules_test {

using namespace krv::app;
using json = nlohmann::json;

class MenuBarIconTest : public ::testing::Test {
 protected:
  void advance(uint64_t ms) { dispatch_.advanceAndPump(clock_, ms, 100); }

  krv::testing::VirtualClock clock_;
  krv::testing::VirtualClock::Scope clockScope_{clock_};
  krv::testing::ManualDispatch dispatch_;
  std::vector<std::string> images_;
  std::vector<int32_t> ticks_;
  KRVMenuBarIcon icon_{[this](const std::string& image) { images_.push_back(image); },
                       [this](int32_t frame) { ticks_.push_back(frame); }};
};

TEST_F(MenuBarIconTest, ImagesPerStateAndTheFirstDraw) {
  icon_.updateMenuBarImageForConnectionState(7);
  EXPECT_EQ(images_, std::vector<std::string>{"MenuBar_Disconnected"}) << "the first request always draws";
  icon_.updateMenuBarImageForConnectionState(7);
  icon_.updateMenuBarImageForConnectionState(2);
  icon_.updateMenuBarImageForConnectionState(0);
  icon_.updateMenuBarImageForConnectionState(9);
  icon_.updateMenuBarImageForConnectionState(0);
  EXPECT_EQ(images_, (std::vector<std::string>{"MenuBar_Disconnected", "MenuBar_Disconnected", "MenuBar_Connected",
                                               "MenuBar_Connected"}))
      << "an unknown state draws nothing but counts as drawn";
}

TEST_F(MenuBarIconTest, TheIconShowsAnErrorAsThePopoverDoes) {
  const struct {
    int64_t state;
    bool isError;
    const char* image;
  } rows[] = {
      {6, false, "MenuBar_Error"},     {4, true, "MenuBar_Error"},       {2, true, "MenuBar_Error"},
      {4, false, "MenuBar_Disconnected"}, {5, false, "MenuBar_Roaming"}, {7, true, "MenuBar_Disconnected"},
  };
  for (const auto& row : rows) {
    images_.clear();
    icon_.updateMenuBarImageForConnectionState(0);
    icon_.updateMenuBarImageForConnectionState(row.state, row.isError);
    ASSERT_EQ(images_.size(), 2u) << row.state;
    EXPECT_EQ(images_.back(), row.image) << row.state << " " << row.isError;
  }
  // The same state turning to an error redraws.
  icon_.updateMenuBarImageForConnectionState(4, false);
  icon_.updateMenuBarImageForConnectionState(4, true);
  EXPECT_EQ(images_.back(), "MenuBar_Error");
}

TEST_F(MenuBarIconTest, ConnectingAnimatesEveryThreeTenthsAndStopsOnLeaving) {
  icon_.updateMenuBarImageForConnectionState(1);
  EXPECT_TRUE(icon_.isAnimating());
  advance(299);
  EXPECT_EQ(images_, std::vector<std::string>{"MenuBar_Connecting1"});
  advance(1);
  advance(300);
  advance(300);
  advance(300);
  EXPECT_EQ(images_, (std::vector<std::string>{"MenuBar_Connecting1", "MenuBar_Connecting2", "MenuBar_Connecting3",
                                               "MenuBar_Connecting1", "MenuBar_Connecting2"}));
  EXPECT_EQ(ticks_, (std::vector<int32_t>{1, 2, 0, 1}));
  // A repeated Connecting neither restarts nor stops it.
  icon_.updateMenuBarImageForConnectionState(1);
  advance(300);
  EXPECT_EQ(images_.back(), "MenuBar_Connecting3");
  EXPECT_EQ(icon_.iconTimerFrame(), 2);
  icon_.updateMenuBarImageForConnectionState(0);
  EXPECT_FALSE(icon_.isAnimating());
  const size_t drawn = images_.size();
  advance(3000);
  EXPECT_EQ(images_.size(), drawn) << "no frame after leaving Connecting";
  EXPECT_EQ(images_.back(), "MenuBar_Connected");
}

TEST_F(MenuBarIconTest, NoticesOnlyOnChangesAmongConnectedNotConnectedAndUnreachable) {
  const struct {
    int64_t state;
    bool preference;
    std::optional<std::string> notice;
  } steps[] = {
      {2, true, std::nullopt},  // the start-up state announces nothing
      {0, true, "Connected"},
      {0, true, std::nullopt},
      {1, true, std::nullopt},
      {3, true, std::nullopt},
      {6, true, "Server unreachable"},
      {2, false, std::nullopt},  // remembered although not posted
      {2, true, std::nullopt},
      {4, true, std::nullopt},
      {7, true, std::nullopt},
      {8, true, std::nullopt},
      {0, true, "Connected"},
      {2, true, "Disconnected"},
  };
  int i = 0;
  for (const auto& s : steps) EXPECT_EQ(icon_.noticeForConnectionState(s.state, s.preference), s.notice) << "step " << i++;
}

TEST(NotificationRules, WillPresentAndMarkup) {
  EXPECT_TRUE(presentsWhileInFront(notificationUserInfo(true)));
  EXPECT_FALSE(presentsWhileInFront(notificationUserInfo(false)));
  EXPECT_FALSE(presentsWhileInFront({{"NotificationType", "NotificationTypeInfo"}}));
  EXPECT_FALSE(presentsWhileInFront({{"NotificationType", 1}}));
  EXPECT_TRUE(shouldShowNotification(false, json::object()));
  EXPECT_FALSE(shouldShowNotification(true, json::object()));
  EXPECT_TRUE(shouldShowNotification(true, notificationUserInfo(true)));

  EXPECT_EQ(notificationBody("a <b> & c", true), "a &lt;b&gt; &amp; c");
  EXPECT_EQ(notificationBody("a <b> & c", false), "a <b> & c");
}

TEST(Shortcuts, CtrlStandsForCommand) {
  const struct {
    bool ctrl;
    char32_t key;
    ShortcutAction action;
  } rows[] = {
      {true, U'x', ShortcutAction::kCut},       {true, U'c', ShortcutAction::kCopy},
      {true, U'V', ShortcutAction::kPaste},     {true, U'A', ShortcutAction::kSelectAll},  // Ctrl-Shift-A
      {true, U'a', ShortcutAction::kSelectAll}, {true, U'w', ShortcutAction::kCloseActiveChildWindow},
      {true, U'q', ShortcutAction::kNone},      {false, U'c', ShortcutAction::kNone},
      {false, U'w', ShortcutAction::kNone},
  };
  for (const auto& r : rows) EXPECT_EQ(shortcutForKey(r.ctrl, r.key), r.action) << static_cast<char>(r.key);
  EXPECT_TRUE(shortcutAlwaysConsumed(ShortcutAction::kCloseActiveChildWindow));
  EXPECT_FALSE(shortcutAlwaysConsumed(ShortcutAction::kCopy));
}

// A /proc of the test's own: <pid>/exe links and <pid>/status files.
class FakeProc {
 public:
  void add(int pid, const std::string& exe, uid_t uid) {
    const std::string d = dir_.path() + "/" + std::to_string(pid);
    std::filesystem::create_directories(d);
    std::filesystem::create_symlink(exe, d + "/exe");
    std::ofstream(d + "/status") << "Name:\tkrv-app\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid << "\n";
  }
  std::string root() const { return dir_.path(); }

 private:
  krv::testing::TempDir dir_;
};

TEST(SingleInstance, ProcScanTakesTheSameExecutableAndUser) {
  FakeProc proc;
  proc.add(300, "/usr/local/bin/krv-app", 1000);
  proc.add(120, "/usr/local/bin/krv-app", 1000);
  proc.add(90, "/usr/local/bin/krv-app", 1001);   // another user
  proc.add(80, "/usr/bin/krv-app-other", 1000);   // another program
  proc.add(60, "/usr/local/bin/krv-app (deleted)", 1000);  // its file replaced by an upgrade
  std::filesystem::create_directories(proc.root() + "/self");
  std::filesystem::create_directories(proc.root() + "/77");  // ended: no entries
  const auto found = runningInstances(proc.root(), "/usr/local/bin/krv-app", 1000);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].pid, 60);
  EXPECT_EQ(found[1].pid, 120);
  EXPECT_EQ(found[2].pid, 300);
  EXPECT_TRUE(runningInstances(proc.root() + "/missing", "/x", 0).empty());
}

TEST(SingleInstance, TheSmallestIdentifierStays) {
  const std::vector<RunningInstance> three = {{100, "a"}, {200, "a"}, {300, "a"}};
  EXPECT_FALSE(terminateIfOtherTessaruInstanceRunning(100, three));
  EXPECT_TRUE(terminateIfOtherTessaruInstanceRunning(200, three));
  EXPECT_TRUE(terminateIfOtherTessaruInstanceRunning(300, three));
  EXPECT_FALSE(terminateIfOtherTessaruInstanceRunning(300, {{300, "a"}}));
  EXPECT_FALSE(terminateIfOtherTessaruInstanceRunning(300, {}));
  // Wrapped identifiers: the newer copy has the smaller one and stays.
  EXPECT_FALSE(terminateIfOtherTessaruInstanceRunning(50, {{50, "a"}, {32000, "a"}}));
}

TEST(OidcCallback, OnlyTheExactAddressCounts) {
  const struct {
    std::string url;
    bool ok;
  } rows[] = {
      {"com.korvalis.strandway://krv/oidc/code-callback", true},
      {"com.korvalis.strandway://krv/oidc/code-callback?code=abc&state=x", true},
      {"com.korvalis.strandway://krv/oidc/code-callback#frag", true},
      {"com.korvalis.strandway://krv/oidc/code-callback/extra", false},
      {"com.korvalis.strandway://krv/oidc/code-callbackX", false},
      {"COM.korvalis.strandway://krv/oidc/code-callback", false},
      {"com.korvalis.strandway://other/oidc/code-callback", false},
      {"com.korvalis.strandway://krv/oidc/code-callback?code=a b", false},
      {"com.korvalis.strandway://krv/oidc/code-callback?" + std::string(5000, 'a'), false},
      {"https://krv/oidc/code-callback", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isOidcCallbackUrl(r.url), r.ok) << r.url.substr(0, 80);
  EXPECT_TRUE(isWebUrl("https://idp.example/authorize?x=1"));
  EXPECT_TRUE(isWebUrl("HTTP://idp.example"));
  EXPECT_FALSE(isWebUrl("file:///etc/passwd"));
  EXPECT_FALSE(isWebUrl("https:///path"));
  EXPECT_FALSE(isWebUrl("javascript:alert(1)"));
}

TEST(OidcCallback, ASessionCompletesOnceAndOnlyWhilePending) {
  const std::string cb = "com.korvalis.strandway://krv/oidc/code-callback?code=1&state=s1";
  EXPECT_FALSE(KRVOidcSession::deliverCallbackUrl(cb)) << "no session";
  std::vector<std::string> opened;
  std::vector<std::pair<std::optional<std::string>, std::optional<int>>> done;
  auto opener = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  auto session = KRVOidcSession::begin("https://idp.example/auth?state=s1", opener,
                                       [&](const auto& url, auto error) { done.emplace_back(url, error); });
  EXPECT_EQ(opened, std::vector<std::string>{"https://idp.example/auth?state=s1"});
  EXPECT_FALSE(KRVOidcSession::deliverCallbackUrl("com.korvalis.strandway://krv/other"));
  EXPECT_TRUE(KRVOidcSession::deliverCallbackUrl(cb));
  EXPECT_FALSE(KRVOidcSession::deliverCallbackUrl(cb)) << "only once";
  session->cancel();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, cb);

  done.clear();
  session = KRVOidcSession::begin("https://idp.example/auth?state=s1", opener,
                                  [&](const auto& url, auto error) { done.emplace_back(url, error); });
  session->cancel();
  session->cancel();
  EXPECT_FALSE(KRVOidcSession::deliverCallbackUrl(cb));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].second, kOidcErrorCanceledLogin);

  done.clear();
  opened.clear();
  session = KRVOidcSession::begin("file:///etc/passwd", opener,
                                  [&](const auto& url, auto error) { done.emplace_back(url, error); });
  EXPECT_TRUE(opened.empty()) << "only web addresses open";
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].second, kOidcErrorPresentationContextInvalid);
}

// Any web page can open the callback scheme while a sign-in waits: only an
// address that brings back the sign-in's own state completes it. The state
// is the server's when its authorization address has one, else a fresh one
// this session adds to the address it opens.
TEST(OidcCallback, OnlyTheSignInsStateCompletesIt) {
  const std::string base = "com.korvalis.strandway://krv/oidc/code-callback?code=1";
  std::vector<std::string> opened;
  std::vector<std::optional<std::string>> done;
  auto opener = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  auto record = [&](const auto& url, auto) { done.push_back(url); };

  auto session = KRVOidcSession::begin("https://idp.example/auth?client_id=krv&state=a%2Fb#top", opener, record);
  for (const std::string& forged : {base, base + "&state=", base + "&state=a", base + "&state=a%2Fbc",
                                    base + "&xstate=a%2Fb", base + "#state=a%2Fb"}) {
    EXPECT_FALSE(KRVOidcSession::deliverCallbackUrl(forged)) << forged;
  }
  EXPECT_TRUE(done.empty());
  EXPECT_TRUE(session->isPending()) << "a forged address leaves the sign-in waiting";
  EXPECT_TRUE(KRVOidcSession::deliverCallbackUrl(base + "&state=a/b"));  // the same value, encoded otherwise
  ASSERT_EQ(done.size(), 1u);

  // No state from the server: the session's own, in the address it opens.
  opened.clear();
  done.clear();
  session = KRVOidcSession::begin("https://idp.example/auth?client_id=krv#top", opener, record);
  ASSERT_EQ(opened.size(), 1u);
  const std::optional<std::string> own = urlQueryParameter(opened[0], "state");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 32u) << opened[0];
  EXPECT_EQ(opened[0], "https://idp.example/auth?client_id=krv&state=" + *own + "#top");
  EXPECT_FALSE(KRVOidcSession::deliverCallbackUrl(base));
  EXPECT_FALSE(KRVOidcSession::deliverCallbackUrl(base + "&state=0123"));
  EXPECT_TRUE(KRVOidcSession::deliverCallbackUrl(base + "&state=" + *own));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], base + "&state=" + *own);

  // A second sign-in gets another state; the first one's answer does not fit it.
  opened.clear();
  session = KRVOidcSession::begin("https://idp.example/auth", opener, record);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind("https://idp.example/auth?state=", 0), 0u) << opened[0];
  EXPECT_FALSE(KRVOidcSession::deliverCallbackUrl(base + "&state=" + *own));
  session->cancel();
}

TEST(SamlResponse, MatchesFormsAndLogForms) {
  EXPECT_TRUE(samlResponseMatches("https://SP.example/ACS", "https://sp.example/acs"));
  EXPECT_FALSE(samlResponseMatches("https://sp.example/acs?x=1", "https://sp.example/acs"));
  EXPECT_FALSE(samlResponseMatches("", ""));
  EXPECT_EQ(samlUrlForLog("https://idp.example/login?SAMLRequest=secret#f"), "https://idp.example/login");

  std::vector<SamlForm> forms;
  ASSERT_EQ(parseSamlForms(R"([{"action":"https://idp.example/search","fields":[{"name":"q","value":"x"}]},
      {"action":"https://SP.example/ACS","fields":[{"name":"SAMLResponse","value":"PHNhbWw++/=","type":"hidden"},
       {"name":"RelayState","value":"a b&c","type":"hidden"},{"name":"pw","value":"hunter2","type":"PASSWORD"}]}])",
                           &forms),
            kStatusSuccess);
  EXPECT_EQ(samlAssertionFromForms(forms, "https://sp.example/acs"),
            "SAMLResponse=PHNhbWw%2B%2B%2F%3D&RelayState=a%20b%26c")
      << "the form that posts to the response address, never the first one, and without the password";
  EXPECT_FALSE(samlAssertionFromForms(forms, "https://sp.example/other"));

  const char* bad[] = {"", "{}", "[1]", R"([{"fields":[]}])", R"([{"action":1,"fields":[]}])",
                       R"([{"action":"a","fields":[{"value":"v"}]}])", R"([{"action":"a"}])", "[{"};
  for (const char* text : bad) {
    std::vector<SamlForm> out = forms;
    EXPECT_EQ(parseSamlForms(text, &out), kStatusInvalidArg) << text;
    EXPECT_EQ(out.size(), forms.size()) << "unchanged on failure";
  }
}

}  // namespace hub_rules_test
