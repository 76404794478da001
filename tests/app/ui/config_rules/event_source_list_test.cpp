// The event categories the Logging tab offers, over the build's category
// names and an in-memory settings store: 222 and 226 start off and the others
// on, a stored override turns 222 on, 172 (twice in the table) has one row,
// every row has a name, and a category nothing reports in is not listed.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/model/app_settings.h"
#include "app/ui/config_rules/event_source_list.h"
#include "platform/bundle/bundle.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"

namespace krv::app {
namespace {

class EventSourceListTest : public ::testing::Test {
 protected:
  EventSourceListTest() {
    platform::Bundle::setMain(
        std::make_shared<platform::Bundle>(krv::testing::buildResourceDirectory(), std::vector<std::string>{"en"}));
  }
  ~EventSourceListTest() override { platform::Bundle::setMain(nullptr); }
  static const KRVEventSourceListEntry* find(const std::vector<KRVEventSourceListEntry>& list, uint32_t id) {
    const auto it = std::find_if(list.begin(), list.end(), [id](const auto& e) { return e.eventSourceId == id; });
    return it == list.end() ? nullptr : &*it;
  }
  krv::testing::ConfigTestEnv config_;
};

TEST_F(EventSourceListTest, DefaultsOverridesAndOneRowPerCategory) {
  auto list = KRVEventSourceList::getEventCategoryList();
  ASSERT_FALSE(list.empty());
  for (const auto& entry : list) {
    EXPECT_FALSE(entry.localizedName.empty()) << entry.eventSourceId;
    const bool offByDefault = entry.eventSourceId == 222 || entry.eventSourceId == 226;
    EXPECT_EQ(entry.enabled, !offByDefault) << entry.eventSourceId;
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [&](const auto& e) { return e.eventSourceId == entry.eventSourceId; }),
              1)
        << entry.eventSourceId;
  }
  ASSERT_NE(find(list, 172), nullptr);
  ASSERT_NE(find(list, 222), nullptr);
  // 179 ("Reserved") has a default and a name but nothing reports in it: the
  // user is not offered it.
  EXPECT_EQ(find(list, 179), nullptr);
  EXPECT_FALSE(find(list, 222)->enabled);

  KRVAppSettings::setEventSourceListOverrides({{"222", true}, {"172", false}});
  list = KRVEventSourceList::getEventCategoryList();
  EXPECT_TRUE(find(list, 222)->enabled);
  EXPECT_FALSE(find(list, 172)->enabled);
}

}  // namespace
}  // namespace krv::app
