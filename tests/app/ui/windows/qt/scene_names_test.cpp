// The windows' .ui scenes carry the identifiers and outlet names the code
// and the drivers look them up by: each listed scene exists, its top widget
// is named by the scene's identifier and every outlet is an object of it.
#include <QFile>
#include <QSet>
#include <QXmlStreamReader>
#include <QtTest>

#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

class SceneNamesTest : public QObject {
  Q_OBJECT

 private slots:
  void scenes_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QStringList>("outlets");
    QTest::newRow("credential window") << "auth_window.ui" << "AuthWindow"
                                       << QStringList{"tessaruIconImageView", "buttonOk", "buttonCancel"};
    QTest::newRow("About window") << "about_window.ui" << "AboutWindow"
                                  << QStringList{"textProductName", "textVersion", "textContent"};
    QTest::newRow("OIDC vehicle window") << "oidc_window.ui" << "OIDCAuthWindow"
                                        << QStringList{"loadingLabel", "buttonCancel"};
    QTest::newRow("popover") << "agent_view.ui" << "AgentViewController"
                             << QStringList{"statusText", "statusDetailText", "connectButton", "textConfigName",
                                            "statusImage", "gearButton"};
  }

  void scenes() {
    QFETCH(QString, file);
    QFETCH(QString, identifier);
    QFETCH(QStringList, outlets);
    QFile ui(QStringLiteral(KRV_UI_SCENE_DIR "/") + file);
    QVERIFY2(ui.open(QIODevice::ReadOnly), qPrintable(ui.fileName()));
    QXmlStreamReader xml(&ui);
    QString top;
    QSet<QString> names;
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("widget")) continue;
      const QString name = xml.attributes().value(QLatin1String("name")).toString();
      if (top.isEmpty()) top = name;
      names.insert(name);
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(top, identifier);
    for (const QString& outlet : outlets) QVERIFY2(names.contains(outlet), qPrintable(outlet));
  }
};

KRV_QT_TEST(SceneNamesTest)

}  // namespace krv::app

#include "scene_names_test.moc"
