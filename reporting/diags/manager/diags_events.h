// The events of the diagnostic event manager (category 199: the diagnostic
// session, its queue and sleep and wake) and of the bridge to reporting
// (category 172: what each record became). Owned by reporting.
#pragma once

#include "eventlog/typed_event.h"

namespace diags {

#define KRV_DIAGS_EVENTS(EVENT)                                                                                   \
  EVENT(EV_ZAN_DIAG_MANAGER_START, 199, 10606, "Diagnostic session %1$s started, status %2$s", ::krv::evt::Dec, \
        ::krv::evt::HexStatus)                                                                                    \
  EVENT(EV_ZAN_DIAG_MANAGER_STOP, 199, 10607, "Diagnostic session %1$s stopped (reason %2$s), status %3$s",     \
        ::krv::evt::Dec, ::krv::evt::Hex, ::krv::evt::HexStatus)                                                  \
  EVENT(EV_ZAN_DIAG_MANAGER_COPY_EVENTS, 199, 10608, "Copying the events of diagnostic session %1$s: status %2$s", \
        ::krv::evt::Dec, ::krv::evt::HexStatus)                                                                   \
  EVENT(EV_ZAN_DIAG_MANAGER_GET_BLOBS, 199, 10609,                                                                \
        "Diagnostic session %1$s: %2$s events copied (%3$s bytes), %4$s bytes left", ::krv::evt::Dec,            \
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Dec)                                                        \
  EVENT(EV_ZAN_DIAG_MANAGER_PROCESS_EVENT, 199, 10611,                                                            \
        "Diagnostic session %1$s: %2$s events delivered (%3$s bytes), %4$s bytes left", ::krv::evt::Dec,         \
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Dec)                                                        \
  EVENT(EV_ZAN_DIAG_MANAGER_SESSION_STATS, 199, 10612,                                                            \
        "Diagnostic session %1$s ended: %2$s events (%3$s bytes) queued, %4$s events (%5$s bytes) in all, peak "  \
        "%6$s bytes",                                                                                             \
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::Dec)    \
  EVENT(EV_ZAN_DIAG_BUFFER_OVERFLOW, 199, 10613,                                                                  \
        "Diagnostic session %1$s: the event queue is full (%2$s events, %3$s bytes, limit %4$s)", ::krv::evt::Dec, \
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Dec)                                                        \
  EVENT(EV_ZAN_DIAG_SESSION_TIMEOUT, 199, 10614,                                                                  \
        "Diagnostic session %1$s: no consumer since tick %2$s (now %3$s, %4$s ms)", ::krv::evt::Dec,             \
        ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::U64)                                                        \
  EVENT(EV_QZ_PROXY_DATA_PIPE_AUTH_EVENT, 172, 30322, "Reporting identity: kind %1$s, device %2$s, name %3$s",   \
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Text)                                                       \
  EVENT(EV_QZ_PROXY_DATA_PIPE_INFO_EVENT_OPEN, 172, 30323,                                                        \
        "Reporting application %1$s: %2$s, %3$s, %4$s, %5$s, %6$s", ::krv::evt::U64, ::krv::evt::Text,            \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)                                   \
  EVENT(EV_QZ_PROXY_DATA_PIPE_INFO_EVENT_CLOSE, 172, 30325, "Reporting process %1$s ended", ::krv::evt::U64)     \
  EVENT(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT_UNLOADED, 172, 30326, "Reporting connection state: not loaded")       \
  EVENT(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT_CONNECTING, 172, 30327, "Reporting connection state: connecting")     \
  EVENT(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT_DISCONNECTED, 172, 30328,                                             \
        "Reporting connection state: disconnected (reason %1$s)", ::krv::evt::Dec)                                \
  EVENT(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT, 172, 30329,                                                          \
        "Reporting connection state: %1$s, virtual address %2$s, server %3$s", ::krv::evt::Text,                  \
        ::krv::evt::Text, ::krv::evt::Text)                                                                       \
  EVENT(EV_QZ_PROXY_DATA_PIPE_ROAM_EVENT, 172, 30330, "Reporting roam to %1$s", ::krv::evt::Text)               \
  EVENT(EV_DATAPIPE_ON_SLEEP, 199, 38143, "Reporting: the device sleeps")                                         \
  EVENT(EV_DATAPIPE_ON_WAKE, 199, 38144, "Reporting: the device woke")                                            \
  EVENT(EV_DATAPIPE_RESTART_ON_ERROR, 199, 38174, "The diagnostic session stopped with %1$s; reporting restarts", \
        ::krv::evt::Hex)
KRV_DECLARE_EVENTS(kDiagsEvents, KRV_DIAGS_EVENTS)

}  // namespace diags
