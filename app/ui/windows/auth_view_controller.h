// KRVMacAuthViewController: the credential prompt window, in which the user
// answers the extension's prompts that need typed input or a confirmation
// (change password, logon notice, passcodes, new PIN, generic token, user
// name and password or passcode, user name only). The rows and the answer
// come from KRVAuthPromptSettings; this window makes the controls, places
// them with AuthPromptLayout (y upwards from the bottom of the content view;
// the two buttons stay in a bar below it), runs the confirmation alerts some prompts
// need, keeps the system PIN's 10-second timer (a dispatch timer of the main
// queue), shows validation errors in the window and sends the answer
// ("AuthAction" "AuthActionSubmit" or "AuthActionCancel") as the IPC auth
// response.
//
// It opens with the keyboard focus in the first empty input (the password
// when the user name came filled in), and its OK (and Enter) is offered
// only while every row the prompt needs holds something.
//
// The window answers at most once: OK after a valid answer, Cancel, the
// system PIN's timer, or an abort while preparing. withdraw() closes it
// without an answer (the extension took the prompt back). Qt thread, which
// runs the main queue.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ui/prompts/auth_prompt_layout.h"
#include "app/ui/prompts/setting_model.h"

class QLabel;
class QLineEdit;

namespace Ui {
class AuthWindow;
}

namespace krv::dispatch {
class Timer;
}

namespace krv::app {

// The system PIN answers by itself this long after the user accepted it.
inline constexpr uint64_t kSystemPinDisplayMs = 10000;

class KRVMacAuthViewController final : public QWidget {
  Q_OBJECT

 public:
  using ResponseSender = std::function<void(const nlohmann::json& answer)>;

  // `send` delivers the answer (default: KRVAppIpc::sendAuthResponseWithData).
  explicit KRVMacAuthViewController(ResponseSender send = nullptr, QWidget* parent = nullptr);
  ~KRVMacAuthViewController() override;

  // Builds the window for a prompt; false when the prompt was answered with
  // a cancel already and the window closed (nothing is to be shown).
  bool prepareForDisplayWithConfig(const std::optional<nlohmann::json>& config);

  void doOk();
  void doCancel();
  void systemPinTimerFired();
  void abortConnect();
  // Closes the window without answering.
  void withdraw();

  void setError(const std::string& message);

  bool hasAnswered() const { return answered_; }
  const std::vector<KRVSettingModel>& values() const { return values_; }
  // The control of row `index` (its input or check box), or null.
  QWidget* controlForRow(size_t index) const;
  QLabel* errorTextField() const { return errorTextField_; }
  QLineEdit* domainTextField() const { return domainTextField_; }
  bool isDomainPopulated() const { return isDomainPopulated_; }
  bool hasSystemPinTimer() const { return systemPinTimer_ != nullptr; }
  bool isOkEnabled() const;

 signals:
  // The window closed (answered, aborted or withdrawn).
  void finished();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void viewWillAppear();
  void viewWillDisappear();
  void submit();
  void answer(nlohmann::json response);
  void finish();
  void createInfo(const std::string& text);
  void createSettings();
  void readControlValues();
  void userNameChanged(size_t row, const QString& text);
  bool prepareNewPin(const nlohmann::json& config);
  // Places every control, the view size and the buttons from the layout.
  void applyLayout();
  // OK is enabled while every required row holds something.
  void updateOkButton();
  // The keyboard focus to the first empty input (else the first input).
  void focusFirstInput();

  std::unique_ptr<Ui::AuthWindow> ui_;
  ResponseSender send_;
  std::unique_ptr<TextMetrics> metrics_;
  std::unique_ptr<AuthPromptLayout> layout_;
  nlohmann::json configDictionary_;
  int32_t promptType_ = 0;
  std::vector<KRVSettingModel> values_;
  std::vector<QWidget*> controlList_;  // in layout order (AuthPromptLayout's indexes)
  std::optional<std::string> infoText_;
  std::optional<std::string> systemPin_;
  bool useNewSystemPin_ = false;
  std::unique_ptr<dispatch::Timer> systemPinTimer_;
  bool allowAlphPin_ = false;
  int32_t pinMin_ = 0;
  int32_t pinMax_ = 0;
  QLabel* errorTextField_ = nullptr;
  QLineEdit* domainTextField_ = nullptr;
  bool isDomainPopulated_ = false;
  bool answered_ = false;
  bool finished_ = false;
  int buttonsBottomGap_ = 0;
  int buttonBarHeight_ = 0;
};

}  // namespace krv::app
