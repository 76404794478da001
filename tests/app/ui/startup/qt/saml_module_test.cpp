// The SAML window as the application gets it: from the module krv-app-web.so,
// loaded by the application's factory at the first SAML prompt, in a program
// that (like krv-app) starts the application and does not link QtWebEngine.
// Before the first prompt nothing of the web engine is mapped and there is
// no shared OpenGL context; the first prompt loads the module, which makes
// the web engine work in the running application (without that, QtWebEngine
// crashes on the missing context) and a sign-in against nginx on loopback
// answers with the assertion; the window is the application's prompt window
// and shows the application's texts. A module that is missing makes the
// prompt unusable without loading anything.
#include <QOpenGLContext>
#include <QPushButton>
#include <QtTest>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/ui/startup/app_startup.h"
#include "app/ui/startup/saml_module_loader.h"
#include "localization/localizations.h"
#include "tests/fixtures/identity_provider_site.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

using json = nlohmann::json;

namespace {

constexpr int kModuleWatchdogMs = 30000;

bool webEngineMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream s;
  s << maps.rdbuf();
  return s.str().find("libQt6WebEngineCore") != std::string::npos;
}

}  // namespace

class SamlModuleTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // What the application's start-up brings into a program, as in krv-app.
    KRVAppStartup::nameApplication();
    std::string problem;
    QVERIFY2(site_.start(&problem), problem.c_str());
    base_ = site_.base();
    site_.writePage("login.html",
                    "<form id=\"f\" method=\"post\" action=\"/acs\"><input name=\"SAMLResponse\" value=\"PHNhbWw+\">"
                    "</form><script>document.getElementById('f').submit();</script>");
  }

  void cleanupTestCase() { site_.stop(); }

  void aMissingModuleMakesThePromptUnusable() {
    const SamlWindowFactory factory = samlWindowModuleFactory(site_.dataFolder() + "/none/krv-app-web.so");
    QVERIFY(!factory.isValidDictionary(prompt()));
    QVERIFY(!factory.create(prompt(), [](const json&) {}));
    QVERIFY(!webEngineMapped());
  }

  void theFirstPromptLoadsTheWebEngineAndSignsIn() {
    QVERIFY(!webEngineMapped());
    QVERIFY(!QOpenGLContext::globalShareContext());
    const SamlWindowFactory factory = samlWindowModuleFactory(KRV_APP_WEB_MODULE_PATH);
    QVERIFY(!webEngineMapped());
    QVERIFY(!factory.isValidDictionary(json{{"AuthPromptType", 33}, {"AuthTargetURL", base_ + "/login.html"}}));
    QVERIFY(webEngineMapped());
    QVERIFY(QOpenGLContext::globalShareContext());
    QVERIFY(factory.isValidDictionary(prompt()));

    std::vector<json> sent;
    QPointer<KRVPromptWindow> window = factory.create(prompt(), [&](const json& a) { sent.push_back(a); });
    QVERIFY(window);
    // The module's window is the application's prompt window (one class, not a copy) ...
    QVERIFY(qobject_cast<KRVPromptWindow*>(static_cast<QObject*>(window.data())));
    QSignalSpy finished(window.data(), &KRVPromptWindow::finished);
    window->show();
    // ... and shows the application's texts.
    auto* cancel = window->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    QVERIFY(cancel);
    QCOMPARE(cancel->text().toStdString(), Localizations::Cancel());
    QVERIFY2(QTest::qWaitFor([&] { return !sent.empty() || window->property("showsErrorPage").toBool(); },
                             kModuleWatchdogMs),
             site_.accessLogText().c_str());
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(sent[0].value("AuthSAMLAssertion", std::string()), std::string("SAMLResponse=PHNhbWw%2B"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kModuleWatchdogMs);
    delete window.data();
  }

 private:
  json prompt() const {
    return json{{"AuthPromptType", 33}, {"AuthTargetURL", base_ + "/login.html"}, {"AuthResponseURL", base_ + "/acs"}};
  }

  testing::IdentityProviderSite site_;
  std::string base_;
};

KRV_QT_TEST(SamlModuleTest)

}  // namespace krv::app

#include "saml_module_test.moc"
