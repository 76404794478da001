// The application's AlertRunner: a modal QMessageBox whose buttons are the
// alert's in their order; the first answers kAlertFirstButtonReturn (1000),
// the next 1001, and so on. While it runs the main-queue drain pauses; the
// caller re-checks that what it acts on is still current afterwards.
#pragma once

#include <functional>

#include "app/alerts/alerts.h"

class QMessageBox;

namespace krv::app {

class QtAlertRunner final : public AlertRunner {
 public:
  int runModal(const KRVAlert& alert) override;

  // Called with each box just before it runs (the application's driver
  // and tests find and press its buttons).
  static void setOpenedHook(std::function<void(QMessageBox*)> hook);
};

}  // namespace krv::app
