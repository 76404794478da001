// The application's factory of SAML windows. The window and QtWebEngine live
// in a module of their own (krv-app-web.so, installed in <prefix>/lib/krv),
// loaded when the first SAML prompt arrives: the web engine, its libraries
// and the OpenGL context it shares cost nothing at start and nothing for
// users who never sign in on the web. A module that cannot be loaded makes
// every SAML prompt unusable (the controller's rule for an invalid prompt)
// and is reported in the event log. Qt thread.
#pragma once

#include <string>

#include "app/ui/windows/prompt_window.h"

namespace krv::app {

// <program folder>/../lib/krv/krv-app-web.so (the build and the install
// both lay it out so).
std::string defaultSamlModulePath();

// A factory that loads `modulePath` on its first use and then forwards to the
// module's own factory.
SamlWindowFactory samlWindowModuleFactory(std::string modulePath = defaultSamlModulePath());

}  // namespace krv::app
