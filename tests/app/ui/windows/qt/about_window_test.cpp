// The About window: the product name and version line, and the about text
// that gains the device identifier's line once the identifier is known (it
// is read again each time the window is shown).
#include <QLabel>
#include <QtTest>

#include "app/ui/windows/about_view_controller.h"
#include "shared/string_utils.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

class AboutWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void identifierAppearsOnceKnown() {
    std::optional<std::string> id;
    KRVMacAboutViewController about([&] { return id; });
    QCOMPARE(about.findChild<QLabel*>(QStringLiteral("textProductName"))->text(), QStringLiteral("Orvenna Strandway"));
    QCOMPARE(about.findChild<QLabel*>(QStringLiteral("textVersion"))->text().toStdString(),
             KRVStringUtils::versionString());
    about.show();
    const QString without = about.aboutText();
    QCOMPARE(without.toStdString(), KRVStringUtils::aboutText(std::nullopt));
    about.hide();
    id = "3f2a9c1e-device";
    about.show();
    QVERIFY(about.aboutText().contains(QStringLiteral("3f2a9c1e-device")));
    QVERIFY(about.aboutText().endsWith(without));
  }
};

KRV_QT_TEST(AboutWindowTest)

}  // namespace krv::app

#include "about_window_test.moc"
