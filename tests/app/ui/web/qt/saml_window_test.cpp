// The SAML sign-in window in QtWebEngine (offscreen, no GPU; the browser's
// sandbox is off only when the test runs as root) against nginx-light on
// loopback playing the identity provider: a sign-in page that sets a
// persistent cookie and then posts a form to the ACS path by script.
// The answer is the URL-encoded fields of that form and the ACS path never
// reaches nginx; the cookie is presented again in a second window; a
// response address in another letter case is still caught; a page whose
// forms do not post to the response address, a password field and a file:
// target are refused.
#include <QtTest>

#include <nlohmann/json.hpp>

#include "app/ui/prompts/saml_response.h"
#include "app/ui/web/saml_view_controller.h"
#include "tests/fixtures/identity_provider_site.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

using json = nlohmann::json;

namespace {

constexpr int kWebWatchdogMs = 30000;
const char kAssertion[] = "PHNhbWw+dGVzdCsvPTwvc2FtbD4=";
const char kRelay[] = "r&s 1/é";

}  // namespace

class SamlWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    std::string problem;
    QVERIFY2(site_.start(&problem), problem.c_str());
    base_ = site_.base();
    const std::string autopost = "<form id=\"f\" method=\"post\" action=\"/ACS/Consume\">"
                                 "<input name=\"SAMLResponse\" value=\"" + std::string(kAssertion) + "\">"
                                 "<input name=\"RelayState\" value=\"" + std::string(kRelay) + "\">"
                                 "<input name=\"secret\" type=\"password\" value=\"hunter2\">"
                                 "</form><form action=\"/elsewhere\"><input name=\"decoy\" value=\"1\"></form>";
    site_.writePage("login.html", autopost + "<script>document.cookie = 'idp=alice; max-age=3600; path=/';"
                                             "document.getElementById('f').submit();</script>");
    site_.writePage("again.html",
                    "<form id=\"f\" method=\"post\" action=\"/ACS/Consume\"><input id=\"c\" name=\"cookie\"></form>"
                    "<script>document.getElementById('c').value = document.cookie;"
                    "document.getElementById('f').submit();</script>");
    site_.writePage("noform.html",
                    "<form action=\"/elsewhere\"><input name=\"decoy\" value=\"1\"></form>"
                    "<script>setTimeout(function() { location.href = '/ACS/Consume'; }, 50);</script>");
  }

  void cleanupTestCase() { site_.stop(); }

  void assertionIsTheEncodedFormAndNeverLeaves() {
    const json answer = run(prompt("/login.html", "/ACS/Consume"));
    QVERIFY2(answer.contains("AuthSAMLAssertion"), (answer.dump() + "\n" + site_.accessLogText()).c_str());
    const std::string expected = "SAMLResponse=" + formUrlEncode(kAssertion) + "&RelayState=" + formUrlEncode(kRelay);
    QCOMPARE(answer.value("AuthSAMLAssertion", std::string()), expected);
    QCOMPARE(answer.value("AuthAction", std::string()), std::string("AuthActionSubmit"));
    // The password field and the other form are left out; the ACS path never reached nginx.
    QVERIFY(answer.dump().find("hunter2") == std::string::npos);
    QVERIFY(answer.dump().find("decoy") == std::string::npos);
    const std::string log = site_.accessLogText();
    QVERIFY2(log.find("/login.html") != std::string::npos, log.c_str());
    QVERIFY2(log.find("ACS") == std::string::npos && log.find("acs") == std::string::npos, log.c_str());
  }

  void cookieSurvivesASecondWindow() {
    const json answer = run(prompt("/again.html", "/acs/consume"));  // also: another letter case
    QVERIFY2(answer.value("AuthSAMLAssertion", std::string()).find("idp%3Dalice") != std::string::npos,
             answer.dump().c_str());
  }

  void refusedPages_data() {
    QTest::addColumn<QString>("target");
    QTest::newRow("no form posts to the response address") << QString::fromStdString(base_ + "/noform.html");
    QTest::newRow("file target") << QStringLiteral("file:///etc/passwd");
  }

  void refusedPages() {
    QFETCH(QString, target);
    std::vector<json> sent;
    json p = prompt("", "/ACS/Consume");
    p["AuthTargetURL"] = target.toStdString();
    KRVMacSAMLAuthViewController window(p, [&](const json& a) { sent.push_back(a); });
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.showsErrorPage(), kWebWatchdogMs);
    QTest::qWait(200);
    QVERIFY(sent.empty());
    window.doCancel();
    QCOMPARE(sent, (std::vector<json>{json{{"AuthAction", "AuthActionCancel"}}}));
  }

 private:
  json prompt(const std::string& target, const std::string& response) const {
    return json{{"AuthPromptType", 33}, {"AuthTargetURL", base_ + target}, {"AuthResponseURL", base_ + response}};
  }

  json run(const json& p) {
    std::vector<json> sent;
    KRVMacSAMLAuthViewController window(p, [&](const json& a) { sent.push_back(a); });
    window.show();
    if (!QTest::qWaitFor([&] { return !sent.empty() || window.showsErrorPage(); }, kWebWatchdogMs))
      return json::object();
    return sent.size() == 1 ? sent[0] : json::object();
  }

  testing::IdentityProviderSite site_;
  std::string base_;
};

KRV_QT_TEST(SamlWindowTest)

}  // namespace krv::app

#include "saml_window_test.moc"
