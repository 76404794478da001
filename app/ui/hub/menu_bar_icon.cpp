#include "app/ui/hub/menu_bar_icon.h"

#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"

namespace krv::app {

std::string menuBarConnectingImage(int32_t frame) { return "MenuBar_Connecting" + std::to_string(frame); }

KRVMenuBarIcon::KRVMenuBarIcon(std::function<void(const std::string&)> showImage, std::function<void(int32_t)> tick)
    : showImage_(std::move(showImage)), tick_(std::move(tick)) {}

KRVMenuBarIcon::~KRVMenuBarIcon() = default;

void KRVMenuBarIcon::updateMenuBarImageForConnectionState(int64_t state, bool isError) {
  if (state != 1 && iconTimer_) iconTimer_.reset();
  if (drawn_ && state == lastDrawn_ && isError == lastDrawnError_) return;
  drawn_ = true;
  lastDrawn_ = state;
  lastDrawnError_ = isError;
  std::optional<std::string> image;
  // The icon shows what the popover shows: an unreachable server or a
  // failed connection in red, roaming in amber.
  if (state == 6 || (state >= 2 && state <= 4 && isError)) {
    image = kMenuBarError;
  } else if (state == 5) {
    image = kMenuBarRoaming;
  } else if (state >= 2 && state <= 8) {
    image = kMenuBarDisconnected;
  } else if (state == 1) {
    image = menuBarConnectingImage(1);
    iconTimerFrame_ = 0;
    if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
      iconTimer_ = d->createTimer(d->mainQueue(), kIconAnimationMs, kIconAnimationMs, [this] { animateIcon(); });
    }
  } else if (state == 0) {
    image = kMenuBarConnected;
  }
  if (image && showImage_) showImage_(*image);
}

void KRVMenuBarIcon::animateIcon() {
  ++iconTimerFrame_;
  if (iconTimerFrame_ >= kIconAnimationFrames) iconTimerFrame_ = 0;
  if (showImage_) showImage_(menuBarConnectingImage(iconTimerFrame_ + 1));
  if (tick_) tick_(iconTimerFrame_);
}

std::optional<std::string> KRVMenuBarIcon::noticeForConnectionState(int64_t state, bool preferenceOn) {
  if (state != 0 && state != 2 && state != 6) return std::nullopt;
  if (state == lastAnnounced_) return std::nullopt;
  lastAnnounced_ = state;
  if (!preferenceOn) return std::nullopt;
  switch (state) {
    case 0: return Localizations::ConnectionStateConnected();
    case 2: return Localizations::ConnectionStateDisconnected();
    default: return Localizations::ConnectionServerUnreachable();
  }
}

}  // namespace krv::app
