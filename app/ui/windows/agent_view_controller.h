// KRVAgentViewController: the popover under the tray icon. It shows the
// connection state as text and as a large status image, a detail line (the
// reason of the last failure, in the error colour when it is one), the
// active configuration's name as a link, an on/off switch that connects and
// disconnects, and a gear button that pops up the standard menu.
//
// What it reads and asks of the model (the display status, the active
// configuration's name, connect and disconnect, the refresh on appearing) is
// a set of collaborators, the model's by default. Qt thread (the main queue).
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/status/display_status.h"

class QMenu;

namespace Ui {
class AgentViewController;
}

namespace krv::app {

class KRVAgentViewController final : public QWidget {
  Q_OBJECT

 public:
  struct Collaborators {
    std::function<KRVDisplayStatus()> displayStatus;
    // The active configuration's name; none without one.
    std::function<std::optional<std::string>()> configurationName;
    // Starts connecting; false when it cannot.
    std::function<bool()> connect;
    std::function<void()> disconnect;
    // The system's tunnel has not finished stopping (started or stopping
    // while the switch shows off): a connect now would find it and do nothing.
    std::function<bool()> stopInProgress;
    // The active profile's name and count of stop requests from outside
    // (KRVVPNConnection::activeStopRequests).
    std::function<std::pair<std::string, uint64_t>()> stopRequests;
    // Each time the popover opens: reselect the stored profile (its
    // completion posts a configuration change) and ask for the session status.
    std::function<void()> appearing;
  };
  static Collaborators defaultCollaborators();

  explicit KRVAgentViewController(Collaborators collaborators = defaultCollaborators(), QWidget* parent = nullptr);
  ~KRVAgentViewController() override;

  void updateDisplay();
  void updateImageForConnectionState(int64_t state, bool isError, int32_t imageIndex);
  // The configuration line (rich text) and the plain text of its link.
  static std::string formattedConfigurationString(const std::optional<std::string>& name, std::string* linkText);

  // The menu the gear button pops up (the standard menu; may be null).
  void setMainMenu(QMenu* menu) { mainMenu_ = menu; }
  // The menu-bar icon's animation frame, read while connecting.
  void setIconTimerFrame(std::function<int32_t()> frame) { iconTimerFrame_ = std::move(frame); }

  // The status image's name (empty before the first).
  const std::string& statusImageName() const { return statusImageName_; }
  // The user turned the switch on while the tunnel was still stopping: the
  // connect follows once the stop has finished.
  bool connectsAfterStop() const { return connectAfterStop_; }

 signals:
  // The switch was turned off: the prompt windows close.
  void disconnectRequested();
  // The configuration link was clicked.
  void configurationLinkActivated();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void doConnect(bool on);
  void connectionStatusChanged();
  void clickedGearButton();
  void setSwitch(bool on);
  // The switch's label (On, Off), tooltip and accessible name.
  void describeSwitch(const std::optional<std::string>& name);

  std::unique_ptr<Ui::AgentViewController> ui_;
  Collaborators collaborators_;
  QMenu* mainMenu_ = nullptr;
  std::function<int32_t()> iconTimerFrame_;
  std::string statusImageName_;
  uint64_t configObserver_ = 0;
  uint64_t statusObserver_ = 0;
  bool connectAfterStop_ = false;
  // The stop requests when the connect began to wait: one asked for from
  // outside meanwhile ends the wait without a connect.
  std::pair<std::string, uint64_t> stopsAtClick_;
};

}  // namespace krv::app
