// A "server:port" text from the configuration editor into the split and the
// validators of the profile model. A text that validates splits into a server
// without spaces and a port between 1 and 65535 (or none), and the model's
// display string of that split splits the same way again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/model/vpn_config.h"
#include "shared/string_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using krv::app::KRVVPNConfig;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> server, port;
  KRVVPNConfig::parseServerDisplayString(text, &server, &port);
  if (!server) __builtin_trap();  // a text always gives a server part
  (void)KRVVPNConfig::validateServer(server, nullptr);
  (void)KRVVPNConfig::validateServerPort(port, nullptr);
  krv::netext::OptionalError error;
  if (KRVVPNConfig::validateServerDisplayString(text, &error)) {
    if (error || krv::KRVStringUtils::hasWhitespace(*server)) __builtin_trap();
    if (port) {
      const int64_t value = krv::KRVStringUtils::integerValue(port);
      if (value < 1 || value > 65535) __builtin_trap();
    }
    KRVVPNConfig config;
    config.setServerAndPortFromDisplayString(text);
    std::optional<std::string> server2, port2;
    KRVVPNConfig::parseServerDisplayString(config.serverDisplayString(), &server2, &port2);
    if (server2 != server || port2 != port) __builtin_trap();
  } else if (!error) {
    __builtin_trap();
  }
  return 0;
}
