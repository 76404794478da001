// The extension's calls into the application: a CBOR map {"m": selector
// index or text, "a": arguments} is checked against the application's schema
// as the connection checks it, and an accepted call runs the real handler of
// KRVXPCClientProtocolImpl over doubles of the location source, the Wi-Fi
// client and the support archive (its uploads folder a temporary one). A
// call with a reply answers exactly once; one without never does.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/location/location_provider.h"
#include "app/services/client_protocol_impl.h"
#include "app/wifi/wifi_monitor.h"
#include "extension/xpc/interface/xpc_interface.h"

namespace {

namespace x = krv::platform::xpc;
using x::Value;

class NoWifi final : public krv::app::WifiEventSource {
 public:
  std::shared_ptr<krv::KRVWifiInfo> interfaceWithName(const std::string& name) override {
    if (name != "wlan0") return nullptr;
    auto info = std::make_shared<krv::KRVWifiInfo>();
    info->setSsid("fuzz");
    return info;
  }
  krv::app::WifiEventDelegate* delegate() override { return current; }
  void setDelegate(krv::app::WifiEventDelegate* d) override { current = d; }
  bool startMonitoringEvent(krv::app::WifiEventType) override { return true; }
  void stopMonitoringAllEvents() override {}
  krv::app::WifiEventDelegate* current = nullptr;
};

class EmptyArchiver final : public krv::app::DiagnosticsArchiver {
 public:
  explicit EmptyArchiver(std::string uploads) : uploads_(std::move(uploads)) {}
  void invokeCreateDiagnosticZipWithCompletionHandler(Completion completion) override {
    completion(static_cast<int32_t>(0x80000000u), std::nullopt);
  }
  std::optional<std::string> getZiplogFilePath() override { return uploads_; }

 private:
  std::string uploads_;
};

struct CallBench {
  x::SchemaTable schema = krv::xpcClientSchema();
  std::vector<std::string> selectors;
  std::unique_ptr<krv::app::KRVWifiMonitor> wifi;
  std::unique_ptr<krv::app::KRVXPCClientProtocolImpl> impl;

  CallBench() {
    char pattern[] = "/tmp/krv-fuzz-appcall-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    for (const auto& [selector, method] : schema) selectors.push_back(selector);
    wifi = std::make_unique<krv::app::KRVWifiMonitor>(std::make_shared<NoWifi>());
    impl = std::make_unique<krv::app::KRVXPCClientProtocolImpl>(krv::app::KRVMacLocationProvider::create(nullptr), *wifi,
                                                                std::make_shared<EmptyArchiver>(root + "/uploads"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CallBench* const bench = new CallBench();
  Value input;
  try {
    input = Value::from_cbor(data, data + size, true, false);
  } catch (const std::exception&) {
    return 0;
  }
  if (input.is_discarded() || !input.is_object()) return 0;
  std::string selector;
  const Value& m = input.contains("m") ? input["m"] : Value();
  if (m.is_number_unsigned()) {
    selector = bench->selectors[m.get<uint64_t>() % bench->selectors.size()];
  } else if (m.is_string()) {
    selector = m.get<std::string>();
  } else {
    return 0;
  }
  const Value arguments = input.contains("a") ? input["a"] : Value::array();
  const auto method = bench->schema.find(selector);
  // What the connection refuses never reaches a handler.
  if (method == bench->schema.end() || !x::checkArguments(method->second.arguments, arguments, 0)) return 0;
  x::Incoming call;
  call.selector = selector;
  call.arguments = arguments;
  call.expectsReply = method->second.hasReply;
  int replies = 0;
  call.replier = [&replies, &method](Value replyArguments, const std::vector<int>&) {
    ++replies;
    if (!x::checkArguments(method->second.replyArguments, replyArguments, 0)) __builtin_trap();
    return true;
  };
  bench->impl->handle(call);
  if (replies != (method->second.hasReply ? 1 : 0)) __builtin_trap();
  return 0;
}
