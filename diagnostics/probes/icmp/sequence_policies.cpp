#include "diagnostics/probes/icmp/sequence_policies.h"

namespace krvco::sequence {

Status MinimumIntervalPolicy::setReleaseCallback(const ReleaseCallback& callback) {
  const Status status = IntervalPolicy::setReleaseCallback(callback);
  if (!hasInterval()) releaseReady_ = true;
  return status;
}

void MinimumIntervalPolicy::clearReleaseReady() { releaseReady_ = !hasInterval(); }

Status MinimumIntervalPolicy::onOperationComplete(const IsCurrent&) { return kStatusSuccess; }

Status MinMaxRatePolicy::setReleaseCallback(const ReleaseCallback& callback) {
  Status status = completionPolicy.setReleaseCallback(callback);
  if (failed(status)) return status;
  status = minimumIntervalPolicy.setReleaseCallback(callback);
  if (failed(status)) return status;
  return maximumIntervalPolicy.setReleaseCallback(callback);
}

bool MinMaxRatePolicy::isReleaseReady() {
  return (completionPolicy.isReleaseReady() || maximumIntervalPolicy.isReleaseReady()) &&
         minimumIntervalPolicy.isReleaseReady();
}

void MinMaxRatePolicy::clearReleaseReady() {
  completionPolicy.clearReleaseReady();
  minimumIntervalPolicy.clearReleaseReady();
  maximumIntervalPolicy.clearReleaseReady();
}

Status MinMaxRatePolicy::onOperationComplete(const IsCurrent& isCurrent) {
  const Status status = completionPolicy.onOperationComplete(isCurrent);
  return failed(status) ? status : kStatusSuccess;
}

Status MinMaxRatePolicy::onOperationRelease(const IsCurrent& isCurrent) {
  const Status status = minimumIntervalPolicy.onOperationRelease(isCurrent);
  if (failed(status)) return status;
  return maximumIntervalPolicy.onOperationRelease(isCurrent);
}

Status MinMaxRatePolicy::onOperationPending(const IsCurrent& isCurrent) {
  const Status status = minimumIntervalPolicy.onOperationPending(isCurrent);
  if (failed(status)) return status;
  return maximumIntervalPolicy.onOperationPending(isCurrent);
}

void MinMaxRatePolicy::stop() {
  completionPolicy.stop();
  minimumIntervalPolicy.stop();
  maximumIntervalPolicy.stop();
}

}  // namespace krvco::sequence
