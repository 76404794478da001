#include "diagnostics/checks/vpn/tessaru_vpn_test.h"

#include "reporting/model/engine/krv_tessaru_state.h"
#include "shared/settings/datapipe_settings.h"

namespace krv::diagnostics {

using reporting::KRVTessaruState;
using reporting::TessaruConnectionState;

TessaruVPNTest::TessaruVPNTest(const DiagnosticTestParameters& parameters)
    : result_(std::make_shared<TessaruVPNTestResult>(parameters)) {}

void TessaruVPNTest::execute(TestConnectionState tessaruState) {
  std::lock_guard g(lock_);
  if (canceled_) return;
  const reporting::KRVSessionDetails details = KRVTessaruState::tessaruSessionDetails();
  result_->localAddress = details.pop;
  result_->serverAddress = details.serverAddress;
  result_->connectingStatus = details.connectingStatus;
  result_->serverName = KRVTessaruState::configuredTessaruServer();
  const uint32_t reason = KRVDatapipeSettings::lastDisconnectReason();
  result_->disconnectReason = static_cast<int32_t>(reason);
  result_->disconnectDescription = KRVDatapipeSettings::formattedDisconnectError(reason);
  result_->wasDisconnectGraceful = KRVDatapipeSettings::wasGracefulDisconnect(reason);
  result_->tessaruState = tessaruState.value_or(TessaruConnectionState::Disconnected);
}

void TessaruVPNTest::cancel() {
  std::lock_guard g(lock_);
  canceled_ = true;
}

std::shared_ptr<DiagnosticTestResult> TessaruVPNTest::getResult() {
  std::lock_guard g(lock_);
  result_->evaluateStatus();
  return result_;
}

}  // namespace krv::diagnostics
