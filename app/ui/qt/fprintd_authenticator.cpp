#include "app/ui/qt/fprintd_authenticator.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMessageBox>
#include <QPushButton>

#include "app/log/event_log.h"

namespace krv::app {

namespace {

// The service answers at once; a reader that hangs is not waited for long.
constexpr int kFprintCallTimeoutMs = 5000;

QDBusMessage call(QDBusConnection& bus, const QString& path, const char* interface, const char* method,
                  const QVariantList& arguments = {}) {
  QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(kFprintService), path,
                                                  QString::fromLatin1(interface), QString::fromLatin1(method));
  m.setArguments(arguments);
  // The Qt thread keeps serving its events while it waits.
  return bus.call(m, QDBus::BlockWithGui, kFprintCallTimeoutMs);
}

LocalAuthError authError(int code, const QString& text) { return LocalAuthError{code, text.toStdString()}; }

}  // namespace

FprintdAuthenticator::FprintdAuthenticator(QDBusConnection bus) : bus_(std::move(bus)) {}

FprintdAuthenticator::~FprintdAuthenticator() {
  if (reply_) finish(false, authError(kLAErrorUserCancel, QStringLiteral("The check was abandoned.")));
}

QString FprintdAuthenticator::defaultDevice(std::optional<LocalAuthError>* error) {
  if (!bus_.isConnected()) {
    if (error) *error = authError(kLAErrorBiometryNotAvailable, QStringLiteral("No system bus."));
    return {};
  }
  const QDBusMessage answer = call(bus_, QString::fromLatin1(kFprintManagerPath), kFprintManagerInterface,
                                   "GetDefaultDevice");
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
    if (error) *error = authError(kLAErrorBiometryNotAvailable, answer.errorMessage());
    return {};
  }
  const QString path = answer.arguments().front().value<QDBusObjectPath>().path();
  if (path.isEmpty() && error) *error = authError(kLAErrorBiometryNotAvailable, QStringLiteral("No reader."));
  return path;
}

bool FprintdAuthenticator::canEvaluatePolicy(int policy, std::optional<LocalAuthError>* error) {
  (void)policy;  // both policies are the fingerprint check
  device_ = defaultDevice(error);
  if (device_.isEmpty()) return false;
  const QDBusMessage fingers =
      call(bus_, device_, kFprintDeviceInterface, "ListEnrolledFingers", {QString()});
  if (fingers.type() != QDBusMessage::ReplyMessage || fingers.arguments().isEmpty() ||
      fingers.arguments().front().toStringList().isEmpty()) {
    if (error) *error = authError(kLAErrorBiometryNotEnrolled, fingers.errorMessage());
    return false;
  }
  return true;
}

void FprintdAuthenticator::evaluatePolicy(int policy, const std::string& reason, Reply reply) {
  if (reply_) {
    // One check at a time: a second is refused without touching the first.
    if (reply) reply(false, authError(kLAErrorAuthenticationFailed, QStringLiteral("A check is running.")));
    return;
  }
  reply_ = std::move(reply);
  std::optional<LocalAuthError> error;
  if (device_.isEmpty() && !canEvaluatePolicy(policy, &error)) {
    finish(false, error);
    return;
  }
  const QDBusMessage claimed = call(bus_, device_, kFprintDeviceInterface, "Claim", {QString()});
  if (claimed.type() != QDBusMessage::ReplyMessage) {
    finish(false, authError(kLAErrorBiometryNotAvailable, claimed.errorMessage()));
    return;
  }
  listening_ = bus_.connect(QString::fromLatin1(kFprintService), device_, QString::fromLatin1(kFprintDeviceInterface),
                            QStringLiteral("VerifyStatus"), this, SLOT(onVerifyStatus(QString, bool)));
  const QDBusMessage started =
      call(bus_, device_, kFprintDeviceInterface, "VerifyStart", {QStringLiteral("any")});
  if (!listening_ || started.type() != QDBusMessage::ReplyMessage) {
    finish(false, authError(kLAErrorBiometryNotAvailable, started.errorMessage()));
    return;
  }
  if (!reply_) return;  // the status arrived during the call
  auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Strandway"), QString::fromStdString(reason),
                              QMessageBox::Cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  waiting_ = box;
  connect(box, &QMessageBox::rejected, this, [this] {
    if (reply_) finish(false, authError(kLAErrorUserCancel, QStringLiteral("Canceled by the user.")));
  });
  box->show();
}

void FprintdAuthenticator::onVerifyStatus(const QString& result, bool done) {
  if (!reply_ || !done) return;
  if (result == QLatin1String("verify-match")) {
    finish(true, std::nullopt);
  } else {
    finish(false, authError(kLAErrorAuthenticationFailed, result));
  }
}

void FprintdAuthenticator::finish(bool success, const std::optional<LocalAuthError>& error) {
  if (listening_) {
    bus_.disconnect(QString::fromLatin1(kFprintService), device_, QString::fromLatin1(kFprintDeviceInterface),
                    QStringLiteral("VerifyStatus"), this, SLOT(onVerifyStatus(QString, bool)));
    listening_ = false;
    call(bus_, device_, kFprintDeviceInterface, "VerifyStop");
    call(bus_, device_, kFprintDeviceInterface, "Release");
  }
  if (waiting_) {
    QMessageBox* box = waiting_;
    waiting_.clear();
    box->disconnect(this);
    box->close();
  }
  // Dropped before it runs: the reply may hold the last reference to this object.
  Reply reply = std::move(reply_);
  reply_ = nullptr;
  if (reply) reply(success, error);
}

LocalAuthenticatorFactory fprintdAuthenticatorFactory() {
  return [] { return std::make_shared<FprintdAuthenticator>(); };
}

}  // namespace krv::app
