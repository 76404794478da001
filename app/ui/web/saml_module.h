// The entry point of the SAML window's loadable module (krv-app-web.so): the
// application loads the module, with QtWebEngine, only when the first SAML
// prompt arrives (ui/app/saml_module_loader.h), and takes the window's
// factory from this function. The module's own references to the
// application's code (the prompt window's face, the rules, the log, the
// texts) are bound to the program's copies when it is loaded.
#pragma once

#include "app/ui/windows/prompt_window.h"

// The symbol the loader looks up.
inline constexpr char kSamlModuleEntryName[] = "krv_saml_window_factory";

// Fills `factory` with the SAML window's factory; first makes QtWebEngine
// usable in an application that was started without it.
extern "C" void krv_saml_window_factory(krv::app::SamlWindowFactory* factory);
