// The events of the console-user watcher (category 169, authentication):
// the logins and logouts at the graphical desktop that it reports to the
// authentication engine.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::auth {

#define KRV_CONSOLE_USER_EVENTS(EVENT)                                                              \
  EVENT(EV_SSI_USER_LOGON, 169, 4405, "Desktop user %1$s (%2$s) logged on", ::krv::evt::Unsigned, \
        ::krv::evt::Text)                                                                          \
  EVENT(EV_SSI_USER_LOGOFF, 169, 4406, "Desktop user %1$s logged off", ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kConsoleUserEvents, KRV_CONSOLE_USER_EVENTS)

}  // namespace krv::auth
