// ReportingNotifications: what reporting itself answers of the engine's
// diagnostics interface (diags::Notifications): the session core's settings
// changes (posted to the controller on the main queue) and the policy
// engine's test actions. Everything else answers as the stopped interface
// until the diagnostic event manager, which records the data path's events,
// takes the interface over and forwards these calls itself.
//
// The extension's entry point installs one for the life of the process.
#pragma once

#include "reporting/diags/diags_notifications.h"

namespace krv::reporting {

class ReportingNotifications final : public diags::StoppedNotifications {
 public:
  void reportingPostDynamicSettingsChanged(uint32_t settingId) override;
  void reportingRunDiagnosticTest(const char* comment) override;
  void reportingRunBandwidthTest(const char* comment) override;
};

}  // namespace krv::reporting
