// What the application's models ask of its interface without knowing it:
// AlertRunner runs a modal alert (the balloon alert of the connection model)
// and KRVNotificationCenter shows a user notice (the balloon messages). The
// interface (the menu-bar controller and its notification wrapper) installs
// the real ones at start-up; until then the "No" classes stand in: no alert
// is shown (the answer is kAlertNotShown) and a notice only reaches the
// application log. The one test double of each is in tests/support.
//
// Both are called on the main queue. An alert runs modally: while it is open
// the main queue's other work waits, as the platform's modal run does.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace krv::app {

// The answer of the first button; the second is 1001, and so on.
inline constexpr int kAlertFirstButtonReturn = 1000;
// The answer when no alert could be shown.
inline constexpr int kAlertNotShown = 0;

struct KRVAlert {
  enum class Style { kWarning, kInformational, kCritical };
  Style style = Style::kWarning;
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // in the order they were added
};

class AlertRunner {
 public:
  virtual ~AlertRunner() = default;
  // Shows the alert, waits for the user and returns the chosen button's answer.
  virtual int runModal(const KRVAlert& alert) = 0;
};

class NoAlertRunner final : public AlertRunner {
 public:
  int runModal(const KRVAlert& alert) override;
};

// The process's runner; NoAlertRunner until one is installed (null restores it).
std::shared_ptr<AlertRunner> alertRunner();
void setAlertRunner(std::shared_ptr<AlertRunner> runner);

// The user-notification wrapper (sharedNotificationCenter).
class KRVNotificationCenter {
 public:
  virtual ~KRVNotificationCenter() = default;
  // Shows the message as a notice; with alwaysShow, also while one of the
  // application's windows is in front.
  virtual void notifyUserWithMessage(const std::string& message, bool alwaysShow) = 0;

  // The process's wrapper; NoNotificationCenter until one is installed
  // (null restores it).
  static std::shared_ptr<KRVNotificationCenter> sharedNotificationCenter();
  static void setSharedNotificationCenter(std::shared_ptr<KRVNotificationCenter> center);
};

class NoNotificationCenter final : public KRVNotificationCenter {
 public:
  void notifyUserWithMessage(const std::string& message, bool alwaysShow) override;
};

}  // namespace krv::app
