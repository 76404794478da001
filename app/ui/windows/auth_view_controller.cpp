#include "app/ui/windows/auth_view_controller.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <climits>

#include "app/alerts/alerts.h"
#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/ui/prompts/auth_prompt_settings.h"
#include "app/ui/qt/icons.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "ui_auth_window.h"

namespace krv::app {

namespace {

using json = nlohmann::json;

// The tag of controls that belong to no row (texts, labels, the error line).
constexpr int kNoRow = -1;
constexpr char kTagProperty[] = "krvTag";
// Space between the lowest control and the buttons.
constexpr int kButtonBarMargin = 6;

QFont promptFont(PromptFont font, const QFont& base) {
  QFont f = base;
  if (font == PromptFont::kBold12) {
    f.setBold(true);
    f.setPointSize(12);
  }
  return f;
}

// Wrapped heights from the fonts the window draws with.
class QtTextMetrics final : public TextMetrics {
 public:
  explicit QtTextMetrics(const QFont& base) : base_(base) {}
  double heightForWrappingString(const std::string& text, PromptFont font, double width) override {
    const QFontMetrics metrics(promptFont(font, base_));
    return metrics
        .boundingRect(QRect(0, 0, static_cast<int>(width), INT_MAX / 2), Qt::TextWordWrap | Qt::AlignLeft,
                      QString::fromStdString(text))
        .height();
  }

 private:
  QFont base_;
};

QLabel* textField(QWidget* parent, const std::string& text, bool selectable) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setProperty(kTagProperty, kNoRow);
  label->show();
  return label;
}

int runWarning(const std::string& informative, std::vector<std::string> buttons) {
  KRVAlert alert;
  alert.style = KRVAlert::Style::kWarning;
  alert.messageText = Localizations::TessaruTitle();
  alert.informativeText = informative;
  alert.buttons = std::move(buttons);
  return alertRunner()->runModal(alert);
}

}  // namespace

KRVMacAuthViewController::KRVMacAuthViewController(ResponseSender send, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::AuthWindow>()), send_(std::move(send)) {
  ui_->setupUi(this);
  if (!send_) send_ = [](const json& answer) { KRVAppIpc::sendAuthResponseWithData(answer, nullptr); };
  // The window level above normal windows.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  ui_->tessaruIconImageView->setPixmap(namedPixmap("Logo_Disconnected", 96));
  buttonsBottomGap_ = height() - ui_->buttonOk->geometry().bottom();
  // The buttons' bar lies below the content view, in which the controls go.
  buttonBarHeight_ = height() - ui_->buttonOk->geometry().top() + kButtonBarMargin;
  connect(ui_->buttonOk, &QPushButton::clicked, this, &KRVMacAuthViewController::doOk);
  connect(ui_->buttonCancel, &QPushButton::clicked, this, &KRVMacAuthViewController::doCancel);
  metrics_ = std::make_unique<QtTextMetrics>(font());
  // The icon's bottom edge, measured upwards from the bottom of the content view.
  const int viewHeight = height() - buttonBarHeight_;
  const double iconY = viewHeight - ui_->tessaruIconImageView->geometry().bottom() - 1;
  layout_ = std::make_unique<AuthPromptLayout>(*metrics_, width(), viewHeight, iconY);
}

KRVMacAuthViewController::~KRVMacAuthViewController() { viewWillDisappear(); }

bool KRVMacAuthViewController::prepareForDisplayWithConfig(const std::optional<json>& config) {
  if (!config || !config->is_object()) {
    KRVEventLog::instance().error("Cannot complete authentication request. Configuration parameters are missing.");
    abortConnect();
    return false;
  }
  configDictionary_ = *config;
  const std::optional<int64_t> type = promptInteger(configDictionary_, "AuthPromptType");
  if (!type) {
    KRVEventLog::instance().error("Cannot complete authentication request. Missing prompt data.");
    abortConnect();
    return false;
  }
  promptType_ = static_cast<int32_t>(*type);
  switch (*type) {
    case kPromptChangePassword:
    case kPromptChangePasswordEap:
      infoText_ = Localizations::ChangePasswordForUserFormat(KRVAuthPromptSettings::displayStringForUser(
          promptText(configDictionary_, "AuthName"), promptText(configDictionary_, "AuthDomain")));
      break;
    case kPromptLogonNotice: infoText_ = Localizations::AgreeTerms(); break;
    case kPromptPasscode: infoText_ = Localizations::SecureIDAuthRequired(); break;
    case kPromptNextPasscode:
      infoText_ = Localizations::SecureIDAuthRequired();
      runWarning(Localizations::RSAManagerAcceptedPin(), {Localizations::Ok()});
      break;
    case kPromptNewPin:
      if (!prepareNewPin(configDictionary_)) return false;
      break;
    case kPromptGenericToken: infoText_ = promptText(configDictionary_, "AuthGenericPrompt"); break;
    case kPromptUserPassword: infoText_ = Localizations::EnterCredentials(); break;
    case kPromptUserPasscode:
      infoText_ = Localizations::SecureIDAuthRequiredHeader();
      if (promptHas(configDictionary_, "AuthDisplayTypeChangeWarning") &&
          runWarning(Localizations::AuthenticationTypeChangedToRSA(), {Localizations::Ok(), Localizations::Cancel()}) !=
              kAlertFirstButtonReturn) {
        abortConnect();
        return false;
      }
      break;
    case kPromptUserName: infoText_ = Localizations::EnterUsername(); break;
    default:
      KRVEventLog::instance().error(Localizations::AuthDoesNotSupportPromptTypeFormat(*type));
      abortConnect();
      return false;
  }
  values_ = KRVAuthPromptSettings::settingsForPromptType(promptType_, configDictionary_);
  if (infoText_) createInfo(*infoText_);
  createSettings();
  if (const std::optional<std::string> error = promptText(configDictionary_, "AuthError")) setError(*error);
  updateOkButton();
  focusFirstInput();
  return true;
}

bool KRVMacAuthViewController::prepareNewPin(const json& config) {
  if (!promptHas(config, "AuthNewPinUserSelectable")) {
    KRVEventLog::instance().error("Dismissing RSA new PIN prompt because 'selectable' value not set.");
    abortConnect();
    return false;
  }
  if (promptInteger(config, "AuthNewPinUserSelectable").value_or(0) != 0) {
    useNewSystemPin_ = false;
    const std::optional<int64_t> min = promptInteger(config, "AuthNewPinMin");
    const std::optional<int64_t> max = promptInteger(config, "AuthNewPinMax");
    if (!min || !max) {
      KRVEventLog::instance().error("Dismissing RSA new PIN prompt because min or max value not set.");
      abortConnect();
      return false;
    }
    allowAlphPin_ = promptHas(config, "AuthNewPinAlphanumeric");
    pinMin_ = static_cast<int32_t>(*min);
    pinMax_ = static_cast<int32_t>(*max);
    infoText_ = allowAlphPin_ ? Localizations::EnterPinAlphanumericFormat(pinMin_, pinMax_)
                              : Localizations::EnterPinDigitsFormat(pinMin_, pinMax_);
    return true;
  }
  useNewSystemPin_ = true;
  infoText_ = Localizations::MemorizePin();
  systemPin_ = promptText(config, "AuthNewPin");
  if (!systemPin_) {
    KRVEventLog::instance().error("Dismissing RSA new PIN prompt because system PIN value not set.");
    abortConnect();
    return false;
  }
  if (runWarning(Localizations::PinRequiredSystemGenerated(), {Localizations::Ok(), Localizations::Cancel()}) !=
          kAlertFirstButtonReturn ||
      runWarning(Localizations::AcceptSystemPin(), {Localizations::Yes(), Localizations::No()}) !=
          kAlertFirstButtonReturn) {
    abortConnect();
    return false;
  }
  if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
    QPointer<KRVMacAuthViewController> self(this);
    systemPinTimer_ = d->createTimer(d->mainQueue(), kSystemPinDisplayMs, 0, [self] {
      if (self) self->systemPinTimerFired();
    });
  }
  return true;
}

void KRVMacAuthViewController::showEvent(QShowEvent* event) {
  viewWillAppear();
  QWidget::showEvent(event);
  focusFirstInput();
}

void KRVMacAuthViewController::closeEvent(QCloseEvent* event) {
  // Closing with the title bar is a cancel, as the window has no other way out.
  if (!answered_) doCancel();
  QWidget::closeEvent(event);
}

void KRVMacAuthViewController::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    doCancel();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // As a click on OK: nothing while the answer is incomplete.
    if (ui_->buttonOk->isEnabled()) doOk();
    return;
  }
  QWidget::keyPressEvent(event);
}

void KRVMacAuthViewController::viewWillAppear() {
  setWindowTitle(QString::fromStdString(Localizations::TessaruLogonTitle()));
  ui_->buttonOk->setText(QString::fromStdString(Localizations::Ok()));
  ui_->buttonCancel->setText(QString::fromStdString(Localizations::Cancel()));
}

void KRVMacAuthViewController::viewWillDisappear() {
  if (systemPinTimer_) systemPinTimer_->cancel();
  systemPinTimer_.reset();
}

void KRVMacAuthViewController::doOk() { submit(); }

void KRVMacAuthViewController::doCancel() {
  if (answered_) return;
  KRVEventLog::instance().debug("Submitting auth cancel");
  answer(json{{"AuthAction", "AuthActionCancel"}});
}

void KRVMacAuthViewController::systemPinTimerFired() {
  systemPinTimer_.reset();
  KRVEventLog::instance().debug("RSA new pin timeout expired. Dismissing dialog.");
  submit();
}

void KRVMacAuthViewController::abortConnect() {
  if (answered_) return;
  answer(json{{"AuthAction", "AuthActionCancel"}});
}

void KRVMacAuthViewController::withdraw() {
  answered_ = true;
  finish();
}

void KRVMacAuthViewController::submit() {
  if (answered_) return;
  readControlValues();
  std::string error;
  std::optional<json> response = KRVAuthPromptSettings::authResponseDictionaryForPromptTypeAndSettings(
      promptType_, values_, useNewSystemPin_, systemPin_, pinMin_, pinMax_, allowAlphPin_, &error);
  if (!response) {
    setError(error);
    return;
  }
  KRVEventLog::instance().debug("Submitting auth response");
  (*response)["AuthAction"] = "AuthActionSubmit";
  answer(std::move(*response));
}

void KRVMacAuthViewController::answer(json response) {
  answered_ = true;
  send_(response);
  finish();
}

void KRVMacAuthViewController::finish() {
  if (finished_) return;
  finished_ = true;
  viewWillDisappear();
  hide();
  emit finished();
}

void KRVMacAuthViewController::createInfo(const std::string& text) {
  QLabel* info = textField(this, text, false);
  info->setFont(promptFont(PromptFont::kBold12, font()));
  layout_->createInfo(text);
  controlList_.push_back(info);
  applyLayout();
}

void KRVMacAuthViewController::createSettings() {
  for (size_t i = 0; i < values_.size(); ++i) {
    const KRVSettingModel& row = values_[i];
    const std::string label = row.label.value_or("");
    switch (row.settingType) {
      case KRVSettingModel::kCaption:
        controlList_.push_back(textField(this, label, row.isSelectable()));
        layout_->addCaptionRow(label);
        break;
      case KRVSettingModel::kText: {
        QLabel* caption = textField(this, label, row.isSelectable());
        caption->setWordWrap(false);
        caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* input = new QLineEdit(this);
        input->setObjectName(QString::fromStdString(row.name.value_or("")));
        if (row.isSecure()) input->setEchoMode(QLineEdit::Password);
        input->setEnabled(row.isEnabled());
        if (row.stringValue) input->setText(QString::fromStdString(*row.stringValue));
        if (row.disallowedCharacters) {
          // Only the decimal digits may be typed.
          input->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), input));
        }
        input->setProperty(kTagProperty, static_cast<int>(i));
        connect(input, &QLineEdit::textChanged, this, &KRVMacAuthViewController::updateOkButton);
        if (row.name == "AuthName") {
          connect(input, &QLineEdit::textEdited, this, [this, i](const QString& text) { userNameChanged(i, text); });
        } else if (row.name == "AuthDomain") {
          domainTextField_ = input;
          isDomainPopulated_ = false;
        }
        input->show();
        controlList_.push_back(caption);
        controlList_.push_back(input);
        layout_->addTextRow();
        break;
      }
      case KRVSettingModel::kCheckBox: {
        auto* box = new QCheckBox(QString::fromStdString(label), this);
        box->setObjectName(QString::fromStdString(row.name.value_or("")));
        box->setChecked(row.boolValue);
        box->setProperty(kTagProperty, static_cast<int>(i));
        box->show();
        controlList_.push_back(box);
        layout_->addCheckBoxRow();
        break;
      }
      default: break;
    }
  }
  applyLayout();
}

bool KRVMacAuthViewController::isOkEnabled() const { return ui_->buttonOk->isEnabled(); }

void KRVMacAuthViewController::updateOkButton() {
  bool complete = true;
  for (const std::string& name : KRVAuthPromptSettings::requiredNamesForPromptType(promptType_, useNewSystemPin_)) {
    const auto* input = findChild<QLineEdit*>(QString::fromStdString(name));
    if (!input) continue;  // a row this prompt does not show
    const QString text = name == "AuthName" ? input->text().trimmed() : input->text();
    if (text.isEmpty()) complete = false;
  }
  ui_->buttonOk->setEnabled(complete);
}

void KRVMacAuthViewController::focusFirstInput() {
  QLineEdit* first = nullptr;
  for (QWidget* control : controlList_) {
    auto* input = qobject_cast<QLineEdit*>(control);
    if (!input || !input->isEnabled()) continue;
    if (input->text().isEmpty()) {
      input->setFocus(Qt::OtherFocusReason);
      return;
    }
    if (!first) first = input;
  }
  if (first) {
    first->setFocus(Qt::OtherFocusReason);
  } else if (ui_->buttonOk->isEnabled()) {
    ui_->buttonOk->setFocus(Qt::OtherFocusReason);
  }
}

QWidget* KRVMacAuthViewController::controlForRow(size_t index) const {
  for (QWidget* w : controlList_)
    if (w->property(kTagProperty).toInt() == static_cast<int>(index)) return w;
  return nullptr;
}

void KRVMacAuthViewController::readControlValues() {
  for (size_t i = 0; i < values_.size(); ++i) {
    QWidget* control = controlForRow(i);
    if (!control) continue;
    if (values_[i].settingType == KRVSettingModel::kText) {
      if (auto* input = qobject_cast<QLineEdit*>(control)) values_[i].stringValue = input->text().toStdString();
    } else if (values_[i].settingType == KRVSettingModel::kCheckBox) {
      if (auto* box = qobject_cast<QCheckBox*>(control)) values_[i].boolValue = box->isChecked();
    }
  }
}

void KRVMacAuthViewController::userNameChanged(size_t row, const QString& text) {
  if (row >= values_.size() || values_[row].name != "AuthName" || !domainTextField_) return;
  const std::optional<std::string> domain = KRVAuthPromptSettings::domainInUserString(text.toStdString());
  if (domain) {
    domainTextField_->setText(QString::fromStdString(*domain));
    domainTextField_->setEnabled(false);
    isDomainPopulated_ = true;
    return;
  }
  domainTextField_->setEnabled(true);
  if (isDomainPopulated_) {
    domainTextField_->clear();
    isDomainPopulated_ = false;
  }
}

void KRVMacAuthViewController::setError(const std::string& message) {
  if (!errorTextField_) {
    errorTextField_ = textField(this, message, false);
    errorTextField_->setObjectName(QStringLiteral("errorTextField"));
    errorTextField_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QPalette palette = errorTextField_->palette();
    palette.setColor(QPalette::WindowText, QColor(0xc0, 0x39, 0x2b));  // KRVColorError
    errorTextField_->setPalette(palette);
    controlList_.push_back(errorTextField_);
  } else {
    errorTextField_->setText(QString::fromStdString(message));
  }
  layout_->setError(message);
  applyLayout();
}

void KRVMacAuthViewController::applyLayout() {
  const int viewHeight = static_cast<int>(layout_->viewHeight());
  const int viewWidth = static_cast<int>(layout_->viewWidth());
  setFixedSize(viewWidth, viewHeight + buttonBarHeight_);
  const std::vector<PromptFrame>& frames = layout_->controls();
  for (size_t i = 0; i < frames.size() && i < controlList_.size(); ++i) {
    const PromptFrame& f = frames[i];
    controlList_[i]->setGeometry(static_cast<int>(f.x), static_cast<int>(viewHeight - f.y - f.height),
                                 static_cast<int>(f.width), static_cast<int>(f.height));
  }
  for (QPushButton* button : {ui_->buttonOk, ui_->buttonCancel}) {
    QRect g = button->geometry();
    g.moveBottom(viewHeight + buttonBarHeight_ - buttonsBottomGap_);
    button->setGeometry(g);
  }
}

}  // namespace krv::app
