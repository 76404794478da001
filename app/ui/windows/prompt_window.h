// A prompt window that the menu-bar controller can take back: the SAML
// sign-in lives in its own library (QtWebEngine) and reaches the controller
// through this face and a factory the application installs.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

namespace krv::app {

class KRVPromptWindow : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;
  // Closes the window without answering (the extension took the prompt back).
  virtual void withdraw() = 0;

 signals:
  // The window closed (answered, cancelled or withdrawn).
  void finished();
};

// Makes the SAML window of a prompt; `send` delivers its answer.
struct SamlWindowFactory {
  std::function<bool(const nlohmann::json& prompt)> isValidDictionary;
  std::function<KRVPromptWindow*(const nlohmann::json& prompt, std::function<void(const nlohmann::json&)> send)> create;
};

}  // namespace krv::app
