// The resolver configuration is a file of the system read back from disk.
// Whatever it holds, parsing ends with words taken from its lines only.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/netif/resolver_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto settings = krv::platform::parseResolvConf(text);
  for (const auto& list : {settings.nameservers, settings.searchDomains}) {
    for (const auto& word : list) {
      if (word.empty() || word.find_first_of(" \t\r\n#;") != std::string::npos) std::abort();
      if (text.find(word) == std::string::npos) std::abort();
    }
  }
  return 0;
}
