// The one test double of the reporting controller's entry points as the
// diagnostic event bridge and manager reach them (diags::ReportingEntryPoints):
// every call is kept as one line, the entry point's name and its arguments
// joined by "|" ("reportingRoam|10.1.2.3"; a null text is "<null>", a flag 0
// or 1), in the order of the calls, from any thread. Installs itself for its
// lifetime (one at a time). Header only.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "reporting/diags/manager/diags_event_bridge.h"

namespace krv::testing {

class RecordingReportingEntryPoints {
 public:
  RecordingReportingEntryPoints() {
    current() = this;
    diags::setReportingEntryPoints(&kEntryPoints);
  }
  ~RecordingReportingEntryPoints() {
    diags::setReportingEntryPoints(nullptr);
    current() = nullptr;
  }
  RecordingReportingEntryPoints(const RecordingReportingEntryPoints&) = delete;
  RecordingReportingEntryPoints& operator=(const RecordingReportingEntryPoints&) = delete;

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The calls of one entry point.
  std::vector<std::string> callsOf(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const std::string& c : calls_) {
      if (c == name || c.rfind(name + "|", 0) == 0) out.push_back(c);
    }
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

 private:
  static RecordingReportingEntryPoints*& current() {
    static RecordingReportingEntryPoints* instance = nullptr;
    return instance;
  }
  static std::string text(const char* t) { return t ? std::string(t) : std::string("<null>"); }
  template <class... Ts>
  static void record(const char* name, const Ts&... args) {
    std::ostringstream line;
    line << name;
    ((line << "|" << args), ...);
    if (RecordingReportingEntryPoints* r = current()) {
      std::lock_guard<std::mutex> g(r->mu_);
      r->calls_.push_back(line.str());
    }
  }

  static void setIdentity(const char* identity, bool device) { record("reportingSetIdentity", text(identity), device); }
  static void updateConnectionState(int32_t state, uint32_t reason, const char* vip) {
    record("reportingUpdateConnectionState", state, reason, text(vip));
  }
  static void sleep() { record("reportingDeviceDidSleep"); }
  static void wake() { record("reportingDeviceDidWake"); }
  static void sessionStats(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g,
                           uint64_t h, uint64_t i, uint64_t j, uint64_t k, uint64_t l, uint64_t m, uint64_t n) {
    record("reportingAddSessionStats", a, b, c, d, e, f, g, h, i, j, k, l, m, n);
  }
  static void roam(const char* address) { record("reportingRoam", text(address)); }
  static void appOpen(uint32_t pid, const uint8_t* key, const char* name, const char* friendlyName, const char* path,
                      const char* unused, const char* version) {
    record("reportingAddAppOpenEvent", pid, key ? unsigned{key[0]} : 256u, text(name), text(friendlyName), text(path),
           text(unused), text(version));
  }
  static void flow(const char* event, uint32_t pid, uint32_t ifIndex, const char* local, uint16_t localPort,
                   const char* remote, uint16_t remotePort, const char* remoteName, uint8_t protocol, uint64_t sent,
                   uint64_t received, uint64_t duration, uint64_t totalSent, uint64_t totalReceived,
                   uint64_t totalDuration, uint64_t flowId, bool passthrough, bool passive, bool internal, bool tls,
                   bool dnsLookup, uint8_t icmpType, uint8_t icmpCode, uint16_t group, const uint32_t* reputation,
                   const char* rule, const char* profile) {
    std::string rep = "<null>";
    if (reputation) {
      rep.clear();
      for (int i = 0; i < 11; ++i) rep += (i ? "," : "") + std::to_string(reputation[i]);
    }
    record("reportingAddFlow", text(event), pid, ifIndex, text(local), localPort, text(remote), remotePort,
           text(remoteName), unsigned{protocol}, sent, received, duration, totalSent, totalReceived, totalDuration,
           flowId, passthrough, passive, internal, tls, dnsLookup, unsigned{icmpType}, unsigned{icmpCode}, group, rep,
           text(rule), text(profile));
  }
  static void ruleset(const char* name) { record("reportingUpdatePolicyRuleset", text(name)); }
  static void connectorGroup(const char* group, const char* name, uint32_t index) {
    record("reportingUpdateConnectorGroup", text(group), text(name), index);
  }
  static void settings(uint32_t id) { record("reportingPostDynamicSettingsChanged", id); }
  static void diagnosticTest(const char* comment) { record("reportingRunDiagnosticTest", text(comment)); }
  static void bandwidthTest(const char* comment) { record("reportingRunBandwidthTest", text(comment)); }
  static void restart() { record("restartReporting"); }

  static constexpr diags::ReportingEntryPoints kEntryPoints{
      setIdentity, updateConnectionState, sleep,    wake,           sessionStats,   roam,          appOpen, flow,
      ruleset,     connectorGroup,        settings, diagnosticTest, bandwidthTest, restart};

  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace krv::testing
