// BandwidthTest: the base of the two throughput tests of a bandwidth run
// (DownloadBandwidthTest, UploadBandwidthTest). One object measures one
// direction once: it starts one HTTP transfer against the bandwidth server,
// reads the active adapter's byte counter every 50 ms while the transfer
// runs (on the main queue), and turns the samples into a rate and an
// accuracy flag (BandwidthCalculation) that the subclass writes into the
// run's shared BandwidthTestResult. A test that follows a timed-out one
// first waits the 15 s settling delay. The transfer ends by its completion,
// by the time limit (the figure is computed from the samples so far, and
// `testTimedOut` is left set for the next test) or by cancel(); the first
// of them wins.
//
// Safety: with `passthrough` (outside the tunnel) an "http://" server URL
// does not run, so the bearer token never crosses the network in clear
// ("Test could not be run."); a data limit whose bytes overflow 64 bits
// runs nothing either.
//
// execute() blocks the executor's queue; cancel() may come from any thread
// and never waits. State changes happen under the test's lock, and nothing
// is called out of the test while it is held (the counter records are read
// before it is taken). The transfer and the counter
// records come from Parts (the HTTP client's tasks and the system's
// interface counters by default; tests hand in scripted ones). Sample
// stamps are seconds of the monotonic clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/checks/bandwidth/bandwidth_calculation.h"
#include "diagnostics/checks/executor/network_test.h"
#include "diagnostics/checks/executor/test_http_task.h"
#include "platform/url/url.h"
#include "reporting/model/adapter_info.h"
#include "support/http/session/krv_url_session_data_task.h"

namespace krv::reporting {
class RepeatingTask;
}  // namespace krv::reporting

namespace krv::diagnostics {

class BandwidthTest : public NetworkTest, public std::enable_shared_from_this<BandwidthTest> {
 public:
  static constexpr int64_t SETTLING_DELAY_SEC = 15;
  static constexpr uint64_t kPollingIntervalMs = 50;

  struct TransferRequest {
    platform::UrlRequest request;
    std::optional<std::vector<uint8_t>> body;  // an upload's body, sent again and again
    int64_t maxWriteBytes = -1;                // an upload's total
  };
  struct Parts {
    // The transfer of the request; null when the HTTP client declines.
    std::function<std::shared_ptr<TestHttpTask>(const TransferRequest&,
                                                support::KRVURLSessionDataTask::CompletionHandler)>
        makeTransfer;
    std::function<std::vector<reporting::KRVAdapterByteCounts>()> byteCounts;
  };
  // Tasks of a KRVURLSession made from the configuration, and the system's
  // interface counters.
  static Parts systemParts(const support::KRVURLSessionConfiguration& config);

  ~BandwidthTest() override;

  void execute(TestConnectionState tessaruState) override;
  void cancel() override;

  const std::string& endpointURL() const { return endpointURL_; }
  const std::string& authToken() const { return authToken_; }
  int64_t maxDataMB() const { return maxDataMB_; }
  double maxDurationS() const { return maxDurationS_; }
  std::optional<int64_t> byteCountSamplesRange() const;
  std::vector<ByteCountSample> byteCountSamples() const;

 protected:
  BandwidthTest(const BandwidthTestSettings& settings, const std::string& serverURL, const char* path,
                int64_t maxDataMB, double maxDurationS, std::shared_ptr<BandwidthTestResult> result,
                uint32_t activeAdapter, Parts parts, NetworkTestLimits limits);

  // The request of the transfer; nothing when it cannot be made.
  virtual std::optional<TransferRequest> transferRequest(int64_t maxBytes) = 0;
  // The counter of the direction from one record.
  virtual uint32_t counterOf(const reporting::KRVAdapterByteCounts& counts) const = 0;
  // Writes the figure into the direction's result fields.
  virtual void setBestResults(BandwidthTestResult& result, double bytesPerSec, bool isAccurate) = 0;

  const std::shared_ptr<BandwidthTestResult> bandwidthResult;

 private:
  struct Groups;
  void recordByteCountSample();
  // The active adapter's counter now; nothing when it is not listed.
  std::optional<ByteCountSample> currentSample() const;
  void complete(const std::optional<support::HttpConnectionResponse>& response,
                std::optional<support::KRVLocalizedNetworkError> error);
  // Under the lock: the last sample, the figure into the result.
  void finishTestLocked(const std::optional<ByteCountSample>& last);

  const Parts parts_;
  const NetworkTestLimits limits_;
  const std::string endpointURL_;
  const bool passthrough_;
  std::string authToken_;
  const int64_t maxDataMB_;
  const double maxDurationS_;
  const uint32_t activeAdapterIndex_;

  mutable std::mutex lock_;
  bool done_ = false;
  bool started_ = false;
  bool delayStarted_ = false;
  std::shared_ptr<TestHttpTask> transfer_;
  std::vector<ByteCountSample> samples_;
  std::optional<int64_t> byteCountSamplesRange_;
  std::unique_ptr<reporting::RepeatingTask> pollingTimer_;
  const std::shared_ptr<Groups> groups_;
};

class DownloadBandwidthTest final : public BandwidthTest {
 public:
  static std::shared_ptr<DownloadBandwidthTest> create(const BandwidthTestSettings& settings,
                                                       const std::string& serverURL,
                                                       std::shared_ptr<BandwidthTestResult> result,
                                                       uint32_t activeAdapter, Parts parts,
                                                       NetworkTestLimits limits = {});
  std::string summary() override;

 private:
  using BandwidthTest::BandwidthTest;
  std::optional<TransferRequest> transferRequest(int64_t maxBytes) override;
  uint32_t counterOf(const reporting::KRVAdapterByteCounts& counts) const override { return counts.recv; }
  void setBestResults(BandwidthTestResult& result, double bytesPerSec, bool isAccurate) override;
};

class UploadBandwidthTest final : public BandwidthTest {
 public:
  static constexpr size_t kBodyBytes = 10000;

  static std::shared_ptr<UploadBandwidthTest> create(const BandwidthTestSettings& settings,
                                                     const std::string& serverURL,
                                                     std::shared_ptr<BandwidthTestResult> result,
                                                     uint32_t activeAdapter, Parts parts,
                                                     NetworkTestLimits limits = {});
  std::string summary() override;

 private:
  using BandwidthTest::BandwidthTest;
  std::optional<TransferRequest> transferRequest(int64_t maxBytes) override;
  uint32_t counterOf(const reporting::KRVAdapterByteCounts& counts) const override { return counts.sent; }
  void setBestResults(BandwidthTestResult& result, double bytesPerSec, bool isAccurate) override;
};

}  // namespace krv::diagnostics
