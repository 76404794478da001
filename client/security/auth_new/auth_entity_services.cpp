#include "client/security/auth_new/auth_entity_services.h"

#include <atomic>

#include "client/security/auth_new/auth_services.h"

namespace {

class MissingEntityTable final : public AuthEntityTableServices {
 public:
  Status authEntityInit() override { return kStatusNotInitialized; }
  void authEntityShutdown() override {}
  bool authEntityOutOfIds() override { return false; }
  uint32_t authEntityRegularCount() override { return 0; }
  Status authEntityResetCredentials(uint32_t) override { return kStatusNotInitialized; }
  Status authEntityResetSoleCredentials() override { return kStatusAuthNoSingleEntity; }
  void authEntityOnDesktopUserLogoff(uint32_t) override {}
  void authEntityReportConnectionState(uint32_t, uint32_t) override {}
  void authEntityOnUserConnected(uint32_t, uint32_t, uint32_t) override {}
  void authSetCurrentBinding(uint32_t) override {}
  void authClearCurrentBinding(uint32_t) override {}
  void authEntityDetachBinding(uint32_t, uint32_t) override {}
  void authEntityDetachBindingEverywhere(uint32_t) override {}
  void authEntityMarkBindingReleased(uint32_t, uint32_t) override {}
  bool authEntityIsSoleUser(uint32_t, uint32_t) override { return false; }
  uint32_t authEntityGetCredentialType(uint32_t) override { return 0; }
  Status authEntityEndHold(uint32_t) override { return makeStatus(0x80070027); }
  Status authEntityStoreUserValue(uint32_t, const void*, uint32_t, const char*, const char*) override {
    return kStatusFail;
  }
  Status authEntityReadUserValue(uint32_t, void*, uint32_t*, const char*, const char*) override { return kStatusFail; }
  bool authEntityCheckMultipleUsers() override { return false; }
  void authEntityPostNotice(uint32_t, uint32_t, const char16_t*) override {}
  uint32_t authEntityFindByKey(uint32_t) override { return kAuthEntityNone; }
  Status authEntityOnUserAtDesktop(uint32_t, const char16_t*) override { return kStatusNotInitialized; }
  Status authEntityOnUserAtTray(uint32_t) override { return kStatusNotInitialized; }
  void authEntityMarkLoggedOff(uint32_t) override {}
};

std::atomic<AuthEntityTableServices*>& installedEntityTable() {
  static std::atomic<AuthEntityTableServices*> services{nullptr};
  return services;
}

}  // namespace

void setAuthEntityTableServices(AuthEntityTableServices* services) {
  installedEntityTable().store(services, std::memory_order_release);
}

AuthEntityTableServices& authEntityTable() {
  static MissingEntityTable missing;
  AuthEntityTableServices* s = installedEntityTable().load(std::memory_order_acquire);
  return s ? *s : missing;
}
