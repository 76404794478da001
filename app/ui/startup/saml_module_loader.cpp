#include "app/ui/startup/saml_module_loader.h"

#include <dlfcn.h>

#include <memory>
#include <utility>

#include "app/log/event_log.h"
#include "app/ui/web/saml_module.h"
#include "platform/bundle/bundle.h"

namespace krv::app {

namespace {

using SamlEntry = decltype(&krv_saml_window_factory);

// The module's factory, once loaded; a module is never unloaded (its
// windows and the web engine's threads live as long as the program).
struct SamlModule {
  std::string path;
  bool tried = false;
  SamlWindowFactory factory;

  const SamlWindowFactory* get() {
    if (!tried) {
      tried = true;
      load();
    }
    return factory.create ? &factory : nullptr;
  }

  void load() {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = ::dlerror();
      KRVEventLog::instance().error("SAML Dialog: cannot load " + path + ": " + (error ? error : "unknown error"));
      return;
    }
    auto entry = reinterpret_cast<SamlEntry>(::dlsym(handle, kSamlModuleEntryName));
    if (!entry) {
      KRVEventLog::instance().error("SAML Dialog: " + path + " has no " + kSamlModuleEntryName);
      return;
    }
    entry(&factory);
    KRVEventLog::instance().debug("SAML Dialog: loaded " + path);
  }
};

}  // namespace

std::string defaultSamlModulePath() {
  const std::string program = platform::programDirectory();
  return (program.empty() ? std::string("/usr/local/bin") : program) + "/../lib/krv/krv-app-web.so";
}

SamlWindowFactory samlWindowModuleFactory(std::string modulePath) {
  auto module = std::make_shared<SamlModule>();
  module->path = std::move(modulePath);
  SamlWindowFactory f;
  // A prompt is usable only once the module is: the first check loads it.
  f.isValidDictionary = [module](const nlohmann::json& prompt) {
    const SamlWindowFactory* loaded = module->get();
    return loaded && loaded->isValidDictionary && loaded->isValidDictionary(prompt);
  };
  f.create = [module](const nlohmann::json& prompt,
                      std::function<void(const nlohmann::json&)> send) -> KRVPromptWindow* {
    const SamlWindowFactory* loaded = module->get();
    return loaded ? loaded->create(prompt, std::move(send)) : nullptr;
  };
  return f;
}

}  // namespace krv::app
