// KRVMacAboutViewController: the About window. It shows the product name,
// the version line and the about text, which starts with the device's
// identifier for the reporting service once there is one; the identifier is
// read again each time the window is shown. Qt thread.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Ui {
class AboutWindow;
}

namespace krv::app {

inline constexpr char kProductName[] = "Orvenna Strandway";

class KRVMacAboutViewController final : public QWidget {
  Q_OBJECT

 public:
  using DeviceIdSource = std::function<std::optional<std::string>()>;
  // `deviceId`: the reporting identifier (default: the stored "PID").
  explicit KRVMacAboutViewController(DeviceIdSource deviceId = nullptr, QWidget* parent = nullptr);
  ~KRVMacAboutViewController() override;

  QString aboutText() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::unique_ptr<Ui::AboutWindow> ui_;
  DeviceIdSource deviceId_;
};

}  // namespace krv::app
