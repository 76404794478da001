// The test doubles of the interface's alert runner and user-notification
// wrapper (client/qz/osx/TessaruClient/alerts/alerts.h): the runner records
// every alert and answers with the next scripted button (kAlertNotShown when
// none is left); the wrapper records every notice. Header only.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "client/qz/osx/TessaruClient/alerts/alerts.h"

namespace krv::testing {

class ScriptedAlertRunner final : public app::AlertRunner {
 public:
  int runModal(const app::KRVAlert& alert) override {
    shown.push_back(alert);
    if (answers.empty()) return app::kAlertNotShown;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<int> answers;
  std::vector<app::KRVAlert> shown;
};

class RecordingNotificationCenter final : public app::KRVNotificationCenter {
 public:
  struct Notice {
    std::string message;
    bool alwaysShow = false;
  };
  void notifyUserWithMessage(const std::string& message, bool alwaysShow) override {
    notices.push_back({message, alwaysShow});
  }
  std::vector<Notice> notices;
};

// Installs both for the lifetime of the scope.
class ScopedAppAlerts {
 public:
  ScopedAppAlerts()
      : runner(std::make_shared<ScriptedAlertRunner>()), center(std::make_shared<RecordingNotificationCenter>()) {
    app::setAlertRunner(runner);
    app::KRVNotificationCenter::setSharedNotificationCenter(center);
  }
  ~ScopedAppAlerts() {
    app::setAlertRunner(nullptr);
    app::KRVNotificationCenter::setSharedNotificationCenter(nullptr);
  }
  ScopedAppAlerts(const ScopedAppAlerts&) = delete;
  ScopedAppAlerts& operator=(const ScopedAppAlerts&) = delete;

  std::shared_ptr<ScriptedAlertRunner> runner;
  std::shared_ptr<RecordingNotificationCenter> center;
};

}  // namespace krv::testing
