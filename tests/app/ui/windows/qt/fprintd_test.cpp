// The biometric check on fprintd against a fake net.reactivated.Fprint on a
// private bus (no packaged service plays a reader): the check runs through
// KRVBiometrics with the fprintd authenticator and its answer is caught in
// place of the extension. A match answers 103, a no-match 80; without a
// reader (or without an enrolled finger) the check cannot run and answers
// 80, or 103 when the prompt says "SucceedIfNotEnrolled". Cancel in the
// waiting window fails the check; a claimed reader is always released.
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "app/ipc/ipc_forwarder.h"
#include "app/ui/prompts/biometrics.h"
#include "app/ui/qt/fprintd_authenticator.h"
#include "tests/fixtures/fake_ipc_sink.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

namespace {

constexpr int kFprintWatchdogMs = 30000;
const QString kDevicePath = QStringLiteral("/net/reactivated/Fprint/Device/0");

}  // namespace

// The reader: scripted enrolled fingers and verify result; records the calls.
class FakeFprintDevice : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Device")

 public:
  QStringList fingers{QStringLiteral("right-index-finger")};
  QString result;  // empty: never answers
  QStringList calls;

 public slots:
  QStringList ListEnrolledFingers(const QString&) {
    calls << QStringLiteral("ListEnrolledFingers");
    if (fingers.isEmpty()) sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoEnrolledPrints"), "none");
    return fingers;
  }
  void Claim(const QString&) { calls << QStringLiteral("Claim"); }
  void Release() { calls << QStringLiteral("Release"); }
  void VerifyStart(const QString& finger) {
    calls << QStringLiteral("VerifyStart ") + finger;
    if (result.isEmpty()) return;
    QTimer::singleShot(0, this, [this] {
      emit VerifyStatus(QStringLiteral("verify-retry-scan"), false);
      emit VerifyStatus(result, true);
    });
  }
  void VerifyStop() { calls << QStringLiteral("VerifyStop"); }

 signals:
  void VerifyStatus(const QString& result, bool done);
};

class FakeFprintManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Manager")

 public:
  bool hasDevice = true;

 public slots:
  QDBusObjectPath GetDefaultDevice() {
    if (!hasDevice) sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoSuchDevice"), "no reader");
    return QDBusObjectPath(kDevicePath);
  }
};

class FprintdTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    bus_.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY(bus_.waitForStarted(kFprintWatchdogMs));
    QTRY_VERIFY_WITH_TIMEOUT(bus_.canReadLine(), kFprintWatchdogMs);
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    QDBusConnection service = QDBusConnection::connectToBus(address_, QStringLiteral("krv-fake-fprint"));
    QVERIFY(service.isConnected());
    QVERIFY(service.registerService(QString::fromLatin1(kFprintService)));
    QVERIFY(service.registerObject(QString::fromLatin1(kFprintManagerPath), &manager_,
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerObject(kDevicePath, &device_,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    setIpcSink(sink_);
  }

  void cleanupTestCase() {
    setLocalAuthenticatorFactory(nullptr);
    setIpcSink(nullptr);
    QDBusConnection::disconnectFromBus(QStringLiteral("krv-fake-fprint"));
    QDBusConnection::disconnectFromBus(QStringLiteral("krv-fprint-client"));
    bus_.terminate();
    if (!bus_.waitForFinished(kFprintWatchdogMs)) bus_.kill();
  }

  void outcomes_data() {
    QTest::addColumn<bool>("reader");
    QTest::addColumn<bool>("enrolled");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("succeedIfNotEnrolled");
    QTest::addColumn<int>("event");
    QTest::newRow("match") << true << true << "verify-match" << false << 103;
    QTest::newRow("no match") << true << true << "verify-no-match" << false << 80;
    QTest::newRow("no match, lenient") << true << true << "verify-no-match" << true << 80;
    QTest::newRow("no reader") << false << true << "" << false << 80;
    QTest::newRow("no reader, lenient") << false << true << "" << true << 103;
    QTest::newRow("no finger") << true << false << "" << false << 80;
    QTest::newRow("no finger, lenient") << true << false << "" << true << 103;
  }

  void outcomes() {
    QFETCH(bool, reader);
    QFETCH(bool, enrolled);
    QFETCH(QString, result);
    QFETCH(bool, succeedIfNotEnrolled);
    QFETCH(int, event);
    manager_.hasDevice = reader;
    device_.fingers = enrolled ? QStringList{QStringLiteral("right-index-finger")} : QStringList{};
    device_.result = result;
    device_.calls.clear();
    const nlohmann::json answer = check(succeedIfNotEnrolled);
    QCOMPARE(answer.value("EventID", int64_t{0}), int64_t{event});
    QCOMPARE(answer.value("Keep", std::string()), std::string("me"));
    if (!result.isEmpty()) {
      QCOMPARE(device_.calls, (QStringList{"ListEnrolledFingers", "Claim", "VerifyStart any", "VerifyStop", "Release"}));
    } else {
      QVERIFY(!device_.calls.contains(QStringLiteral("Claim")));
    }
  }

  void cancelFailsAndReleases() {
    manager_.hasDevice = true;
    device_.fingers = {QStringLiteral("left-thumb")};
    device_.result.clear();  // the reader never answers
    device_.calls.clear();
    sink_->clear();
    auto authenticator = std::make_shared<FprintdAuthenticator>(clientBus());
    std::weak_ptr<FprintdAuthenticator> weak = authenticator;
    setLocalAuthenticatorFactory([authenticator] { return authenticator; });
    KRVBiometrics::processBiometricCheckWithData(nlohmann::json{{"AuthPromptType", 32}});
    setLocalAuthenticatorFactory(nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(authenticator->waitingWindow() != nullptr, kFprintWatchdogMs);
    authenticator->waitingWindow()->button(QMessageBox::Cancel)->click();
    QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(sink_->messages().size()), 1, kFprintWatchdogMs);
    QCOMPARE(sink_->messages()[0].value("EventID", int64_t{0}), int64_t{80});
    QVERIFY(device_.calls.contains(QStringLiteral("Release")));
    authenticator.reset();
    QVERIFY(weak.expired());
  }

 private:
  QDBusConnection clientBus() { return QDBusConnection::connectToBus(address_, QStringLiteral("krv-fprint-client")); }

  nlohmann::json check(bool succeedIfNotEnrolled) {
    sink_->clear();
    setLocalAuthenticatorFactory([this] { return std::make_shared<FprintdAuthenticator>(clientBus()); });
    nlohmann::json prompt = {{"AuthPromptType", 32}, {"Keep", "me"}};
    if (succeedIfNotEnrolled) prompt["SucceedIfNotEnrolled"] = "1";
    KRVBiometrics::processBiometricCheckWithData(prompt);
    setLocalAuthenticatorFactory(nullptr);
    if (!QTest::qWaitFor([this] { return !sink_->messages().empty(); }, kFprintWatchdogMs)) return {};
    const auto messages = sink_->messages();
    return messages.size() == 1 ? messages[0] : nlohmann::json();
  }

  QProcess bus_;
  QString address_;
  FakeFprintManager manager_;
  FakeFprintDevice device_;
  std::shared_ptr<testing::FakeIpcSink> sink_ = std::make_shared<testing::FakeIpcSink>();
};

KRV_QT_TEST(FprintdTest)

}  // namespace krv::app

#include "fprintd_test.moc"
