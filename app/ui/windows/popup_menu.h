// KRVPopupMenu: the application's two menus on QMenu. The standard menu
// (the popover's gear button) lists Configurations, Status, Preferences,
// Logging (only when log collection is allowed when the menu is built), the
// two network tests, About and Quit; the option menu (the tray icon's right
// click, the stand-in for Option-click) adds a status line and a connect or
// disconnect item on top. Before a menu opens its items are refreshed: the
// two tests stay disabled unless a connection is active and the extension's
// late answer (IPC 15) allows them, which may arrive while the menu shows.
//
// Quit while connected asks first: "Disconnect and Quit" disconnects at
// once and quits, Cancel leaves everything as it is. What the menu reads and
// asks (the model, the IPC, the windows of the menu-bar controller) is a set
// of collaborators. Qt thread (the main queue).
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QMenu;

namespace krv::app {

class KRVPopupMenu final : public QObject {
  Q_OBJECT

 public:
  // Item tags.
  enum Tag : int { kTagStatus = 4, kTagConnect = 5, kTagDiagnose = 6, kTagBandwidth = 7 };

  struct Collaborators {
    std::function<bool()> isConnectionActive;
    std::function<bool()> isDisconnecting;
    std::function<int32_t()> displayState;
    std::function<std::optional<std::string>()> configurationName;  // none without an active configuration
    std::function<bool()> canCollectLogs;
    std::function<bool()> connect;
    std::function<void()> disconnect;
    std::function<void()> disconnectNow;
    // IPC 15: the handler gets the two answers later, on the main queue.
    std::function<void(std::function<void(bool diagnostics, bool bandwidth)>)> canStartNetworkTests;
    std::function<void()> quit;
    // The menu-bar controller's.
    std::function<void()> closeMainWindow;
    std::function<void()> updateMainWindow;
    std::function<void()> showAbout;
    std::function<void(int64_t tab)> showConfigWindowWithTab;
    std::function<void(int32_t testType)> showCommentWindowForTest;
  };
  // The model's, the IPC's and the application's (the controller's hooks are left empty).
  static Collaborators defaultCollaborators();

  KRVPopupMenu(bool isOptionMenu, Collaborators collaborators, QObject* parent = nullptr);
  ~KRVPopupMenu() override;

  QMenu* menu() const { return menu_.get(); }
  bool isOptionMenu() const { return isOptionMenu_; }
  // The item of a tag, or null.
  QAction* itemWithTag(int tag) const;

  // Refreshes the items (also run each time the menu is about to show).
  void menuNeedsUpdate();

  void toggleConnectionState();
  void doQuit();

 signals:
  void popupMenuWillOpen();
  void popupMenuDidClose();

 private:
  QAction* add(const std::string& title, const char* image, void (KRVPopupMenu::*action)(), int tag = 0);
  void buildStandardMenu();
  void buildOptionMenu();
  void runDiagnosticReport();
  void runBandwidthTest();

  bool isOptionMenu_;
  Collaborators c_;
  std::unique_ptr<QMenu> menu_;
  // Answers of an earlier refresh that arrive late apply to the latest one only.
  uint64_t refresh_ = 0;
};

}  // namespace krv::app
