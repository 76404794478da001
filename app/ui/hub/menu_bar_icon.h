// The menu-bar controller's icon and notice machine, without the tray: which
// image the tray icon shows for a display state, the "connecting" animation
// (frames 1, 2, 3, 1, ... every 0.3 s on a dispatch timer of the main queue)
// and which state changes are announced as a notice (only changes among
// Connected, Not connected and Server unreachable).
//
// The machine starts as "last drawn: Not configured, nothing drawn yet", so
// its first request always draws, and "last announced: Not connected", so a
// start-up in the disconnected state announces nothing. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace krv::dispatch {
class Timer;
}

namespace krv::app {

inline constexpr uint64_t kIconAnimationMs = 300;
inline constexpr int32_t kIconAnimationFrames = 3;

inline constexpr char kMenuBarConnected[] = "MenuBar_Connected";
inline constexpr char kMenuBarDisconnected[] = "MenuBar_Disconnected";
inline constexpr char kMenuBarError[] = "MenuBar_Error";
inline constexpr char kMenuBarRoaming[] = "MenuBar_Roaming";
// "MenuBar_Connecting" followed by the frame number 1 to 3.
std::string menuBarConnectingImage(int32_t frame);

class KRVMenuBarIcon {
 public:
  // `showImage` draws an image on the tray icon; `tick` (may be empty) is
  // told each animation frame, for the popover's large image.
  KRVMenuBarIcon(std::function<void(const std::string& image)> showImage, std::function<void(int32_t frame)> tick);
  ~KRVMenuBarIcon();

  // `isError`: the status detail the popover shows is an error (a failed
  // connect, a lost connection).
  void updateMenuBarImageForConnectionState(int64_t state, bool isError = false);
  void animateIcon();

  // The notice text for a state change, or none; remembers the announced
  // state (also when `preferenceOn` is false).
  std::optional<std::string> noticeForConnectionState(int64_t state, bool preferenceOn);

  int32_t iconTimerFrame() const { return iconTimerFrame_; }
  bool isAnimating() const { return iconTimer_ != nullptr; }

 private:
  std::function<void(const std::string&)> showImage_;
  std::function<void(int32_t)> tick_;
  int32_t iconTimerFrame_ = 0;
  std::unique_ptr<dispatch::Timer> iconTimer_;
  int64_t lastDrawn_ = 7;
  bool lastDrawnError_ = false;
  bool drawn_ = false;
  int64_t lastAnnounced_ = 2;
};

}  // namespace krv::app
