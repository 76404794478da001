// The one test double of the executor's tests (NetworkTest, DiagnosticTest)
// and of their factory: each test writes what happens to it into a shared
// journal ("execute latency", "cancel ping", "result ping", ...) and runs a
// scripted step inside execute() (set an error, time out, cancel the run
// from inside, ...). The factory builds them by name and records what the
// executor asked for. Header only; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/model/diagnostic_test_parameters.h"
#include "diagnostics/model/diagnostic_test_result.h"
#include "diagnostics/tests/executor/network_test.h"
#include "support/http/krv_url_session_configuration.h"

namespace krv::testing {

class TestJournal {
 public:
  void add(std::string entry) {
    std::lock_guard g(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard g(mu_);
    return entries_;
  }
  // The entries that start with `prefix`, in order.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : entries()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard g(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class ScriptedNetworkTest : public diagnostics::NetworkTest {
 public:
  using Step = std::function<void()>;
  ScriptedNetworkTest(std::string name, std::shared_ptr<TestJournal> journal, Step step)
      : name_(std::move(name)), journal_(std::move(journal)), step_(std::move(step)) {}
  void execute(diagnostics::TestConnectionState state) override {
    journal_->add("execute " + name_ + (state ? " state " + std::to_string(static_cast<int>(*state)) : " no state"));
    if (step_) step_();
  }
  void cancel() override { journal_->add("cancel " + name_); }
  std::string summary() override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<TestJournal> journal_;
  Step step_;
};

class ScriptedDiagnosticTest : public diagnostics::DiagnosticTest {
 public:
  using Step = std::function<void(diagnostics::DiagnosticTestResult&)>;
  ScriptedDiagnosticTest(const diagnostics::DiagnosticTestParameters& parameters, std::shared_ptr<TestJournal> journal,
                         Step step)
      : name_(parameters.name.value_or(std::string(rawValue(parameters.type)))),
        journal_(std::move(journal)),
        step_(std::move(step)),
        result_(std::make_shared<diagnostics::DiagnosticTestResult>(parameters)) {}
  void execute(diagnostics::TestConnectionState) override {
    journal_->add("execute " + name_);
    if (step_) step_(*result_);
  }
  void cancel() override { journal_->add("cancel " + name_); }
  std::string summary() override { return name_; }
  std::shared_ptr<diagnostics::DiagnosticTestResult> getResult() override {
    journal_->add("result " + name_);
    return result_;
  }
  int64_t timeoutSec() const override { return 30; }

 private:
  std::string name_;
  std::shared_ptr<TestJournal> journal_;
  Step step_;
  std::shared_ptr<diagnostics::DiagnosticTestResult> result_;
};

class ScriptedNetworkTestFactory : public diagnostics::NetworkTestFactory {
 public:
  // Steps by test name ("latency", "download", "upload", or a diagnostics
  // entry's "description", else its type text).
  std::function<void(const std::string& name, diagnostics::BandwidthTestResult&)> bandwidthStep;
  std::function<void(const std::string& name, diagnostics::DiagnosticTestResult&)> diagnosticStep;
  // Types the factory refuses to build (as a build without them would).
  std::vector<diagnostics::DiagnosticTestType> notBuilt;

  std::shared_ptr<TestJournal> journal = std::make_shared<TestJournal>();
  struct BandwidthRequest {
    std::string test;
    std::string url;
    bool throughTunnel = false;
    bool requireTrustedCert = false;
    int64_t timeoutSec = 0;
    std::optional<uint32_t> adapter;
  };
  std::vector<BandwidthRequest> bandwidthRequests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  std::vector<std::optional<uint32_t>> diagnosticAdapters() const {
    std::lock_guard g(mu_);
    return adapters_;
  }

  std::shared_ptr<diagnostics::NetworkTest> makeLatencyTest(
      const support::KRVURLSessionConfiguration& config, const std::string& url,
      const diagnostics::BandwidthTestSettings&,
      const std::shared_ptr<diagnostics::BandwidthTestResult>& result) override {
    return bandwidth("latency", config, url, result, std::nullopt);
  }
  std::shared_ptr<diagnostics::NetworkTest> makeDownloadTest(
      const support::KRVURLSessionConfiguration& config, const std::string& url,
      const diagnostics::BandwidthTestSettings&, const std::shared_ptr<diagnostics::BandwidthTestResult>& result,
      uint32_t adapter) override {
    return bandwidth("download", config, url, result, adapter);
  }
  std::shared_ptr<diagnostics::NetworkTest> makeUploadTest(
      const support::KRVURLSessionConfiguration& config, const std::string& url,
      const diagnostics::BandwidthTestSettings&, const std::shared_ptr<diagnostics::BandwidthTestResult>& result,
      uint32_t adapter) override {
    return bandwidth("upload", config, url, result, adapter);
  }
  std::shared_ptr<diagnostics::DiagnosticTest> makeDiagnosticTest(
      const diagnostics::DiagnosticTestParameters& parameters, std::optional<uint32_t> adapter) override {
    for (const auto type : notBuilt) {
      if (type == parameters.type) return nullptr;
    }
    {
      std::lock_guard g(mu_);
      adapters_.push_back(adapter);
    }
    const std::string name = parameters.name.value_or(std::string(rawValue(parameters.type)));
    auto step = diagnosticStep;
    return std::make_shared<ScriptedDiagnosticTest>(parameters, journal,
                                                    [step, name](diagnostics::DiagnosticTestResult& result) {
                                                      if (step) step(name, result);
                                                    });
  }

 private:
  std::shared_ptr<diagnostics::NetworkTest> bandwidth(const std::string& name,
                                                      const support::KRVURLSessionConfiguration& config,
                                                      const std::string& url,
                                                      const std::shared_ptr<diagnostics::BandwidthTestResult>& result,
                                                      std::optional<uint32_t> adapter) {
    {
      std::lock_guard g(mu_);
      requests_.push_back({name, url, config.throughTunnel(), config.requireTrustedCert, config.timeoutSec(), adapter});
    }
    auto step = bandwidthStep;
    std::weak_ptr<diagnostics::BandwidthTestResult> weak = result;
    return std::make_shared<ScriptedNetworkTest>(name, journal, [step, name, weak] {
      if (auto r = weak.lock(); r && step) step(name, *r);
    });
  }

  mutable std::mutex mu_;
  std::vector<BandwidthRequest> requests_;
  std::vector<std::optional<uint32_t>> adapters_;
};

}  // namespace krv::testing
