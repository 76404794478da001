#include "client/security/auth_new/auth_services.h"

#include <atomic>

namespace {

// The answers of a stopped engine.
class StoppedAuthEngine final : public AuthEngineServices {
 public:
  uint32_t authEntityFindByKey(uint32_t) override { return kAuthEntityNone; }
  Status authEntityOnUserAtDesktop(uint32_t, const char16_t*) override { return kStatusNotInitialized; }
  Status authEntityOnUserAtTray(uint32_t) override { return kStatusNotInitialized; }
  void authEntityMarkLoggedOff(uint32_t) override {}
  void authPostEntityEvent(AuthEntityEventCode, uint32_t, uint32_t, const void*) override {}
};

StoppedAuthEngine& stoppedAuthEngine() {
  static StoppedAuthEngine s;
  return s;
}

std::atomic<AuthEngineServices*>& installedAuthEngine() {
  static std::atomic<AuthEngineServices*> services{nullptr};
  return services;
}

AuthEngineServices& authEngine() {
  AuthEngineServices* s = installedAuthEngine().load(std::memory_order_acquire);
  return s ? *s : stoppedAuthEngine();
}

}  // namespace

void setAuthEngineServices(AuthEngineServices* services) {
  installedAuthEngine().store(services, std::memory_order_release);
}

uint32_t authEntityFindByKey(uint32_t key) { return authEngine().authEntityFindByKey(key); }
Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name) {
  return authEngine().authEntityOnUserAtDesktop(key, name);
}
Status authEntityOnUserAtTray(uint32_t key) { return authEngine().authEntityOnUserAtTray(key); }
void authEntityMarkLoggedOff(uint32_t id) { authEngine().authEntityMarkLoggedOff(id); }
void authPostEntityEvent(AuthEntityEventCode code, uint32_t id, uint32_t payloadLength, const void* payload) {
  authEngine().authPostEntityEvent(code, id, payloadLength, payload);
}
