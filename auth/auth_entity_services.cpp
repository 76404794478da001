#include "auth/auth_entity_services.h"

#include <atomic>

#include "services/auth/auth_services.h"

namespace {


std::atomic<AuthEntityTableServices*>& installedEntityTable() {
  static std::atomic<AuthEntityTableServices*> services{nullptr};
  return services;
}

}  // namespace

void setAuthEntityTableServices(AuthEntityTableServices* services) {
  installedEntityTable().store(services, std::memory_order_release);
}

bool authEntityTableInstalled() { return installedEntityTable().load(std::memory_order_acquire) != nullptr; }

AuthEntityTableServices& authEntityTable() {
  static MissingEntityTable missing;
  AuthEntityTableServices* s = installedEntityTable().load(std::memory_order_acquire);
  return s ? *s : missing;
}
