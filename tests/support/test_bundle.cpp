#include "tests/support/test_bundle.h"

#include "localization/catalogue.h"
#include "platform/bundle/bundle.h"
#include "platform/plist/property_list.h"

namespace krv::testing {

TestBundle::TestBundle(std::vector<std::string> userLanguages) {
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(dir_.path(), std::move(userLanguages)));
  localization::resetTextStoreForTesting();
}

TestBundle::~TestBundle() {
  platform::Bundle::setMain(nullptr);
  localization::resetTextStoreForTesting();
}

void TestBundle::writeStrings(const std::string& relativePath, const std::map<std::string, std::string>& entries) {
  platform::PlistValue::Dictionary dict;
  for (const auto& [k, v] : entries) dict[k] = v;
  const auto bytes = platform::plistToXml(platform::PlistValue(std::move(dict)));
  writeTextFile(dir_.file(relativePath), std::string(bytes.begin(), bytes.end()));
}

}  // namespace krv::testing
