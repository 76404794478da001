// A sample accumulator that records what the event dispatcher hands it (the
// client and location states with their times, completions, restarts) and
// then does the real work, for the dispatcher's tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reporting/pipeline/sample_accumulator.h"

namespace krv::reporting::testing_support {

class RecordingAccumulator : public SampleAccumulator {
 public:
  struct Call {
    std::string kind = {};  // "client", "location", "complete", "restart", "reset", "finish", "app", "flow", ...
    std::optional<TessaruClientState> client = std::nullopt;
    std::optional<LocationState> location = std::nullopt;
    std::optional<support::Date> time = std::nullopt;
    std::string text = {};
    std::optional<KRVFlow> flow = std::nullopt;
  };

  void updateClientState(const TessaruClientState& state, std::optional<support::Date> time = std::nullopt) override {
    record({"client", state, std::nullopt, time, {}});
    SampleAccumulator::updateClientState(state, time);
  }
  void updateLocation(const LocationState& location, std::optional<support::Date> time = std::nullopt) override {
    record({"location", std::nullopt, location, time, {}});
    SampleAccumulator::updateLocation(location, time);
  }
  void completeSample(support::Date endTime) override {
    record({"complete", std::nullopt, std::nullopt, endTime, {}, std::nullopt});
    SampleAccumulator::completeSample(endTime);
  }
  void restartSample(const TessaruClientState& state) override {
    record({"restart", state, std::nullopt, std::nullopt, {}});
    SampleAccumulator::restartSample(state);
  }
  void resetSample() override {
    record({"reset", std::nullopt, std::nullopt, std::nullopt, {}});
    SampleAccumulator::resetSample();
  }
  void finishSample() override {
    record({"finish", std::nullopt, std::nullopt, std::nullopt, {}});
    SampleAccumulator::finishSample();
  }
  void addAppOpenEvent(const std::string& imageId, int64_t processId, const std::optional<std::string>& name,
                       const std::optional<std::string>& friendlyName, const std::optional<std::string>& path,
                       const std::optional<std::string>& version, support::Date time) override {
    record({"app", std::nullopt, std::nullopt, time, imageId + "/" + std::to_string(processId)});
    SampleAccumulator::addAppOpenEvent(imageId, processId, name, friendlyName, path, version, time);
  }

  void addFlow(const KRVFlow& flow, support::Date time) override {
    Call call{"flow", std::nullopt, std::nullopt, time, {}};
    call.flow = flow;
    record(std::move(call));
    SampleAccumulator::addFlow(flow, time);
  }

  // The test executor's three calls: "bw_testing" (text "true"/"false"),
  // "bandwidthResult" and "report".
  void setBandwidthTestInProgress(bool inProgress) override {
    record({"bw_testing", std::nullopt, std::nullopt, std::nullopt, inProgress ? "true" : "false"});
    SampleAccumulator::setBandwidthTestInProgress(inProgress);
  }
  void addBandwidthTestResult(const diagnostics::BandwidthTestResult& result, support::Date time) override {
    record({"bandwidthResult", std::nullopt, std::nullopt, time, {}});
    SampleAccumulator::addBandwidthTestResult(result, time);
  }
  void addDiagnosticsTestReport(const std::shared_ptr<const diagnostics::DiagnosticReport>& report,
                                support::Date time) override {
    record({"report", std::nullopt, std::nullopt, time, {}});
    SampleAccumulator::addDiagnosticsTestReport(report, time);
  }

  std::vector<Call> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::vector<Call> callsOf(const std::string& kind) const {
    std::vector<Call> out;
    for (const Call& call : calls()) {
      if (call.kind == kind) out.push_back(call);
    }
    return out;
  }
  void clear() {
    std::lock_guard g(mu_);
    calls_.clear();
  }

 private:
  void record(Call call) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace krv::reporting::testing_support
