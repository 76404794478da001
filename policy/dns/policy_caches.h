// Start and stop of the policy engine's caches (application flows,
// application inventory, DNS snooping, host reputation) and the cache
// services they give the flow code, the proxies and the session core
// (services/policy/policy_services.h), including the session core's handlers of
// messages 80 and 83.
#pragma once

#include "policy/apps/app_inventory.h"

namespace krv::policy {

// Starts the four caches and installs their services; false (nothing left
// started) when one cannot start. The probe is the inventory's.
bool policyCachesStart(ProcessStartProbe probe = nullptr);
// Removes the services and stops the caches.
void policyCachesStop();

// Locks of the policy caches the calling thread holds (for lock-rule checks).
uint32_t policyCacheLocksHeld();

}  // namespace krv::policy
