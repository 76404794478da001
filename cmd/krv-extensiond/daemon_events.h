// The events that the extension daemon reports about its own start and stop.
// Owned by the daemon's entry point.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::daemon {

#define KRV_DAEMON_EVENTS(EVENT)                                                                          \
  EVENT(kDaemonStarting, 162, 62001, "Extension daemon starting (process %1$s, log folder %2$s)",          \
        ::krv::evt::Dec, ::krv::evt::Utf8)                                                                 \
  EVENT(kComponentStarted, 162, 62002, "Component %1$s (%2$s) started", ::krv::evt::Text, ::krv::evt::Text) \
  EVENT(kComponentStopped, 162, 62003, "Component %1$s (%2$s) stopped", ::krv::evt::Text, ::krv::evt::Text) \
  EVENT(kComponentFailed, 162, 62004, "Component %1$s (%2$s) failed with status %3$s", ::krv::evt::Text,     \
        ::krv::evt::Text, ::krv::evt::HexStatus)                                                           \
  EVENT(kDaemonRunning, 162, 62005, "Extension daemon running with %1$s components", ::krv::evt::Dec)       \
  EVENT(kDaemonStopping, 162, 62006, "Extension daemon stopping on signal %1$s", ::krv::evt::Dec)          \
  EVENT(kDaemonNoProvider, 162, 62007, "Extension daemon cannot host the tunnel provider: %1$s",            \
        ::krv::evt::Utf8)                                                                                  \
  EVENT(kDaemonTunnelDnsProblem, 162, 62008, "The tunnel's DNS could not be taken off: %1$s", ::krv::evt::Utf8)
KRV_DECLARE_EVENTS(kDaemonEvents, KRV_DAEMON_EVENTS)

}  // namespace krv::daemon
