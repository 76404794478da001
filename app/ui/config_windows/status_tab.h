// KRVMacStatusViewController: the Status tab of the configuration window. It
// only displays: the connection state and user, the tunnel's session details,
// the bytes sent and received, and the reporting and location services. While
// it is visible it follows the status, session-details and byte-count
// notifications and, while connected, asks for byte counts and session
// details every 5 s (a main-queue dispatch timer). Not connected, the five
// detail boxes are hidden and the tab asks to be collapsed
// (statusTabHeightExpanded(false), which the tab controller connects).
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/center/notification_center.h"

class QGroupBox;
class QLabel;

namespace krv::dispatch {
class Timer;
}

namespace krv::app {

class KRVLocalizedSessionDetails;

class KRVMacStatusViewController : public QWidget {
  Q_OBJECT

 public:
  // What the tab reads of the connection model: its display state and its
  // request for the engine's session status. Null members use the process's
  // connection model (KRVVPNConnection).
  struct ConnectionFace {
    std::function<int32_t()> connectionDisplayState;
    std::function<void()> sendSessionStatusRequest;
  };

  explicit KRVMacStatusViewController(QWidget* parent = nullptr, ConnectionFace connection = {});
  ~KRVMacStatusViewController() override;

  void updateConnectionState(int32_t state);
  void clearDetails();
  void updateSessionDetails(const KRVLocalizedSessionDetails* details);
  void updatePublisherStatus();
  void updateBytesSent(const std::optional<int64_t>& sent, const std::optional<int64_t>& received);
  void refreshData();

  // A value field by its name ("textVirtualAddress"), for tests and screenshots.
  QLabel* valueField(const std::string& field) const;
  QGroupBox* box(int index) const { return boxes_[index]; }
  static constexpr int kBoxCount = 5;
  bool isPolling() const { return refreshTimer_ != nullptr; }

 signals:
  void statusTabHeightExpanded(bool expanded);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int32_t displayState() const;
  void stopObserving();

  ConnectionFace connection_;
  QGroupBox* boxes_[kBoxCount] = {};
  std::vector<std::pair<std::string, QLabel*>> values_;
  std::vector<NotificationCenter::Token> observers_;
  std::unique_ptr<dispatch::Timer> refreshTimer_;
};

}  // namespace krv::app
