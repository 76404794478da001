#include "system_vpn/filter_configuration_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/fixtures/temp_dir.h"

namespace filter_configuration_record_test {

using namespace krv::netext;
using krv::platform::PlistValue;

FilterConfigurationRecord sample() {
  FilterConfigurationRecord r;
  r.localizedDescription = "Strandway";
  r.enabled = true;
  FilterProviderConfiguration p;
  p.filterSockets = true;
  p.filterPackets = false;
  p.filterDataProviderBundleIdentifier = "com.korvalis.TessaruOSX.Extension";
  p.vendorConfiguration = PlistValue::Dictionary{{"appwhitelist", PlistValue(std::string("com.example.a"))},
                                                 {"limit", PlistValue(int64_t{4})}};
  p.serverAddress = "filter.example.test";
  p.username = "alice";
  p.organization = "Example";
  r.providerConfiguration = p;
  return r;
}

Status parseText(const std::string& text, FilterConfigurationRecord* out) {
  return parseFilterConfiguration({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out);
}

TEST(FilterConfigurationRecord, RoundTripsWithAndWithoutAProviderConfiguration) {
  for (const FilterConfigurationRecord& r : {sample(), FilterConfigurationRecord{}}) {
    FilterConfigurationRecord back;
    ASSERT_EQ(parseText(filterConfigurationToJson(r), &back), kStatusSuccess);
    EXPECT_EQ(back, r);
  }
}

TEST(FilterConfigurationRecord, BadRecordsAreRefusedAndLeaveTheOutputAlone) {
  const std::string valid = filterConfigurationToJson(sample());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = valid;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::pair<const char*, std::string> bad[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"enabled missing", "{}"},
      {"enabled not boolean", R"({"enabled": 1})"},
      {"unknown key", replaced("\"enabled\"", "\"password\": \"x\", \"enabled\"")},
      {"unknown provider key", replaced("\"filterPackets\"", "\"filterAll\": true, \"filterPackets\"")},
      {"provider not an object", R"({"enabled": true, "providerConfiguration": 3})"},
      {"sockets missing", replaced("\"filterSockets\": true,", "")},
      {"bundle empty", replaced("\"com.korvalis.TessaruOSX.Extension\"", "\"\"")},
      {"bundle with a space", replaced("\"com.korvalis.TessaruOSX.Extension\"", "\"com.korvalis x\"")},
      {"description too long", replaced("\"Strandway\"", "\"" + std::string(kMaxFilterTextBytes + 1, 'n') + "\"")},
      {"server not text", replaced("\"filter.example.test\"", "7")},
      {"vendor value null", replaced("\"com.example.a\"", "null")},
      {"vendor not an object", replaced("\"vendorConfiguration\": {", "\"vendorConfiguration\": [], \"x\": {")},
      {"too large", std::string(kMaxFilterConfigurationBytes + 1, ' ')},
  };
  for (const auto& [name, text] : bad) {
    FilterConfigurationRecord untouched = sample();
    EXPECT_EQ(parseText(text, &untouched), kStatusInvalidArg) << name;
    EXPECT_EQ(untouched, sample()) << name;
  }
}

TEST(FilterConfigurationRecord, LivesBesideTheProfilesInAPrivateFile) {
  EXPECT_EQ(filterConfigurationPathFor("/var/lib/krv/g/Container/VPNConfigurations"),
            "/var/lib/krv/g/Container/FilterConfiguration.json");
  EXPECT_EQ(filterConfigurationPathFor("/a/b/"), "/a/FilterConfiguration.json");
  krv::testing::TempDir temp;
  const std::string path = filterConfigurationPathFor(temp.file("Container/VPNConfigurations"));
  FilterConfigurationRecord out;
  EXPECT_EQ(loadFilterConfiguration(path, &out), kStatusNotFound);
  ASSERT_EQ(saveFilterConfiguration(path, sample()), kStatusSuccess);
  ASSERT_EQ(loadFilterConfiguration(path, &out), kStatusSuccess);
  EXPECT_EQ(out, sample());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A record that would not read back is not written.
  FilterConfigurationRecord bad = sample();
  bad.providerConfiguration->filterDataProviderBundleIdentifier.clear();
  EXPECT_EQ(saveFilterConfiguration(path, bad), kStatusInvalidArg);
  ASSERT_EQ(loadFilterConfiguration(path, &out), kStatusSuccess);
  EXPECT_EQ(out, sample());
  krv::testing::writeTextFile(path, "{\"enabled\": \"yes\"}");
  EXPECT_EQ(loadFilterConfiguration(path, &out), kStatusInvalidArg);
}

}  // namespace filter_configuration_record_test
