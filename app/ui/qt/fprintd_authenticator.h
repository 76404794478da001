// The biometric check's LocalAuthenticator on fprintd, the desktop's
// fingerprint service (net.reactivated.Fprint on the system bus, through
// QtDBus). A check can run when the default reader has enrolled fingers:
// Claim, VerifyStart "any", then the first VerifyStatus that is done
// ("verify-match" passes, anything else fails), VerifyStop and Release.
// Both policies are this same check. No service or no reader is
// kLAErrorBiometryNotAvailable (-6), no enrolled finger
// kLAErrorBiometryNotEnrolled (-7).
//
// While it waits a small window shows the reason with a Cancel button
// (Cancel fails the check with kLAErrorUserCancel). fprintd has no password
// fallback, no lockout and no reason text of its own. Qt thread only; the
// reply runs once, on the Qt thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

#include "app/ui/prompts/biometrics.h"

class QMessageBox;

namespace krv::app {

inline constexpr char kFprintService[] = "net.reactivated.Fprint";
inline constexpr char kFprintManagerPath[] = "/net/reactivated/Fprint/Manager";
inline constexpr char kFprintManagerInterface[] = "net.reactivated.Fprint.Manager";
inline constexpr char kFprintDeviceInterface[] = "net.reactivated.Fprint.Device";

class FprintdAuthenticator final : public QObject, public LocalAuthenticator {
  Q_OBJECT

 public:
  // `bus`: the system bus, or a test's private one.
  explicit FprintdAuthenticator(QDBusConnection bus = QDBusConnection::systemBus());
  ~FprintdAuthenticator() override;

  bool canEvaluatePolicy(int policy, std::optional<LocalAuthError>* error) override;
  void evaluatePolicy(int policy, const std::string& reason, Reply reply) override;

  // The waiting window while a check runs (null otherwise).
  QMessageBox* waitingWindow() const { return waiting_.data(); }

 private slots:
  void onVerifyStatus(const QString& result, bool done);

 private:
  // The default reader's object path; empty with `error` set when there is none.
  QString defaultDevice(std::optional<LocalAuthError>* error);
  void finish(bool success, const std::optional<LocalAuthError>& error);

  QDBusConnection bus_;
  QString device_;
  Reply reply_;
  bool listening_ = false;
  QPointer<QMessageBox> waiting_;
};

// The factory the application installs (setLocalAuthenticatorFactory).
LocalAuthenticatorFactory fprintdAuthenticatorFactory();

}  // namespace krv::app
