// The configuration window: KRVMacTabsWindowController, the window, which
// closes on Ctrl-W (Ctrl alone), around KRVMacConfigTabViewController, the
// tabs Configurations, Status, Preferences and Logging (Logging only while
// the application settings allow log collection). Each tab has a fixed
// window height (Status: expanded while connected); a height change keeps
// the window's top edge and makes it 600 wide. The menu-bar controller makes
// the window and opens it on a tab.
#pragma once

#include <QTabWidget>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

namespace krv::app {

class KRVMacConfigTabViewController : public QTabWidget {
  Q_OBJECT

 public:
  // The tabs' pages, made by the caller (the window owns them afterwards);
  // `logging` is dropped when logs may not be collected. `connectionDisplayState`
  // null: the process's connection model.
  struct Pages {
    QWidget* configurations = nullptr;
    QWidget* status = nullptr;
    QWidget* preferences = nullptr;
    QWidget* logging = nullptr;
  };
  KRVMacConfigTabViewController(Pages pages, std::function<int32_t()> connectionDisplayState = {},
                                QWidget* parent = nullptr);

  // The window's height, keeping its top edge; width 600.
  void setWindowHeight(int height);
  // Only while the Status tab (index 1) is selected.
  void setStatusTabHeightExpanded(bool expanded);
  // The layout identifier of a tab ("kKRTabConfig", ...).
  QString identifierAt(int index) const;
  // The selected tab's height (a tab of unknown height keeps the window's).
  void applySelectedTabHeight();

 private:
  std::function<int32_t()> displayState_;
};

class KRVMacTabsWindowController : public QWidget {
  Q_OBJECT

 public:
  explicit KRVMacTabsWindowController(KRVMacConfigTabViewController::Pages pages,
                                      std::function<int32_t()> connectionDisplayState = {});
  KRVMacConfigTabViewController* tabs() const { return tabs_; }
  // Selects a tab by index (0 Configurations ... 3 Logging) and shows the window.
  void showWithTab(int index);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  KRVMacConfigTabViewController* tabs_ = nullptr;
};

}  // namespace krv::app
