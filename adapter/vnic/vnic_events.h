// The events of the virtual adapter: its configuration, include routes and work.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::vnicev {

#define KRV_VNIC_EVENTS(EVENT)                                                                                   \
  EVENT(EV_VNIC_ADD_SUBNET, 163, 11040, "%1$s %2$s subnet %3$s/%4$s", ::krv::evt::Text, ::krv::evt::Text,       \
        ::krv::evt::NetAddress, ::krv::evt::Unsigned)                                                           \
  EVENT(EV_VNIC_UPDATE_SKIPPED, 163, 11041, "The tunnel interface's configuration is unchanged")                 \
  EVENT(EV_VNIC_CONFIG_CHANGE, 163, 11042, "The tunnel interface's configuration changed: %1$s",               \
        ::krv::evt::Text)                                                                                        \
  EVENT(EV_VNIC_APPLY_SETTINGS_FAIL, 192, 11043, "Applying the tunnel interface's configuration failed: %1$s",   \
        ::krv::evt::HexStatus)                                                                                   \
  EVENT(EV_VNIC_INCLUDE_LIST_FAILURE, 163, 11044, "Building the tunnel's include routes failed: %1$s",          \
        ::krv::evt::HexStatus)                                                                                   \
  EVENT(EV_VNIC_SETUP_ENVIRONMENT_COMPLETE, 163, 11045, "The tunnel interface's set-up took %1$s s",            \
        ::krv::evt::Unsigned)                                                                                    \
  EVENT(EV_VNIC_ROLL_FOR_REASON, 192, 11046, "Updating the tunnel's routes: %1$s", ::krv::evt::Text)            \
  EVENT(EV_VNIC_THREAD_START_SUCCESS, 169, 11047, "The virtual adapter's thread started")                        \
  EVENT(EV_VNIC_THREAD_EXIT, 169, 11048, "The virtual adapter's thread ended")                                   \
  EVENT(EV_VNIC_WORK_RQST_START, 192, 11049, "%1$s starts", ::krv::evt::Text)                                    \
  EVENT(EV_VNIC_WORK_RQST_STOP, 192, 11050, "%1$s ended", ::krv::evt::Text)                                      \
  EVENT(EV_VNIC_DISALLOWED_STATE, 192, 11051, "The virtual adapter refuses to connect until it disconnects")     \
  EVENT(EV_VNIC_START_CONNECT, 192, 11052, "The virtual adapter connects")                                       \
  EVENT(EV_VNIC_DISCONNECT_USER_CANCELLED, 169, 11053, "The tunnel interface's configuration was refused")       \
  EVENT(EV_VNIC_CONNECT, 192, 11054, "The virtual adapter is connected")                                         \
  EVENT(EV_VNIC_START_DISCONNECT, 192, 11055, "The virtual adapter disconnects")                                 \
  EVENT(EV_VNIC_DISCONNECT, 192, 11056, "The virtual adapter releases its configuration")                        \
  EVENT(EV_VNIC_UPDATE_DISALLOWED_NOT_RUNNING, 192, 11057, "The tunnel's routes are not updated: not connected") \
  EVENT(EV_VNIC_START_UPDATE_ROUTES, 192, 11058, "The tunnel's routes are updated")                              \
  EVENT(EV_VNIC_UPDATE_FAIL, 192, 11059, "Updating the tunnel's routes failed: %1$s", ::krv::evt::HexStatus)    \
  EVENT(EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_BLOCK, 163, 11060,                                                     \
        "No virtual address yet: the tunnel captures traffic before connection")                                 \
  EVENT(EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_BYPASS, 163, 11061,                                                    \
        "No virtual address yet: traffic bypasses the tunnel before connection")                                 \
  EVENT(EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_NORMAL, 163, 11062, "Applying the tunnel's settings for its address")  \
  EVENT(EV_VNIC_START_VNIC_PER_APP, 163, 11063, "The virtual adapter starts in per-application mode")            \
  EVENT(EV_VNIC_START_VNIC_STANDARD_MODE, 163, 11064, "The virtual adapter starts in standard mode")
KRV_DECLARE_EVENTS(kVnicEvents, KRV_VNIC_EVENTS)

}  // namespace krv::vnicev
