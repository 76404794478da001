// The event-log configuration: category defaults, the user's overrides in
// "EventCategorySettings" and the file limits of the level mask.
#include "eventlog/event_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "tests/fixtures/config_test_env.h"
#include "config/config_store.h"

namespace {

EventLogConfig applied(const std::string& json) {
  EventLogConfig c;
  std::memset(&c, 0xAB, sizeof c);  // every field must be written
  evtApplyCategorySettings(&c, json.data(), json.size());
  return c;
}

TEST(EventConfig, DefaultsEnableTheTableExcept222And226) {
  const EventLogConfig c = applied("");
  EXPECT_EQ(c.ringSize, 2097152u);
  EXPECT_EQ(c.levelMask, 7u);
  std::set<uint32_t> table;
  for (const EventCategoryDefault& row : kEventCategoryDefaults) table.insert(row.category);
  EXPECT_EQ(table.size(), 23u) << "24 rows, category 172 twice";
  for (uint32_t cat = 0; cat < 256; ++cat) {
    const bool expected = table.count(cat) && cat != 222 && cat != 226;
    EXPECT_EQ(evtConfigCategoryEnabled(c, cat), expected) << cat;
  }
  EXPECT_FALSE(evtConfigCategoryEnabled(c, 300));
}

TEST(EventConfig, OverridesTakeBooleansAndIntegers) {
  struct Case {
    const char* json;
    uint32_t category;
    bool expected;
  };
  const Case cases[] = {
      {R"({"222": true, "169": false})", 222, true},
      {R"({"222": true, "169": false})", 169, false},
      {R"({"222": true, "169": false})", 170, true},  // untouched default
      {R"({"169": 0})", 169, false},
      {R"({"169": 2})", 169, true},
      {R"({"226": -1})", 226, true},
      {R"({"226": 18446744073709551615})", 226, true},
      {R"({"169": "false"})", 169, true},  // neither boolean nor integer: the default
      {R"({"169": 0.0})", 169, true},
      {R"({"169": null})", 169, true},
      {R"({"169": [false]})", 169, true},
      {R"({"0169": false})", 169, true},  // names have no leading zeros
      {R"({"500": true, "5": true})", 5, false},  // not in the table
      {R"([{"169": false}])", 169, true},  // not an object
      {R"({"169": false)", 169, true},  // not JSON
      {"169", 169, true},
      {R"({"172": false})", 172, false},  // both rows of 172 follow the override
  };
  for (const Case& c : cases) EXPECT_EQ(evtConfigCategoryEnabled(applied(c.json), c.category), c.expected) << c.json;
}

TEST(EventConfig, LoadReadsTheGlobalSetting) {
  krv::testing::ConfigTestEnv env;
  EventLogConfig c;
  ASSERT_EQ(evtLoadCategorySettings(&c), kStatusSuccess);
  EXPECT_TRUE(evtConfigCategoryEnabled(c, 169)) << "no setting: defaults";
  EXPECT_FALSE(evtConfigCategoryEnabled(c, 222));
  const std::string json = R"({"222": true, "169": false})";
  ASSERT_EQ(krv::configSetUtf8String(json.c_str(), static_cast<uint32_t>(json.size()), "EventCategorySettings",
                                     nullptr, krv::ConfigScope::Global),
            kStatusSuccess);
  ASSERT_EQ(evtLoadCategorySettings(&c), kStatusSuccess);
  EXPECT_FALSE(evtConfigCategoryEnabled(c, 169));
  EXPECT_TRUE(evtConfigCategoryEnabled(c, 222));
  EXPECT_EQ(c.levelMask, 7u);
}

TEST(EventConfig, KnownCategoriesAreTheTableRows) {
  EXPECT_TRUE(evtIsKnownCategory(1));
  EXPECT_TRUE(evtIsKnownCategory(226));
  EXPECT_FALSE(evtIsKnownCategory(0));
  EXPECT_FALSE(evtIsKnownCategory(165));
}

TEST(EventConfig, FileLimitsFollowDebugAndTrace) {
  uint32_t count = 0, size = 0;
  evtLogLimitsForMask(7, &count, &size);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(size, 1048576u);
  evtLogLimitsForMask(7 | 8, &count, &size);
  EXPECT_EQ(count, 150u);
  evtLogLimitsForMask(16, &count, &size);
  EXPECT_EQ(count, 150u);
}

}  // namespace
