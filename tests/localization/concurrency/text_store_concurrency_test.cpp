#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "localization/catalogue.h"
#include "localization/localizations.h"
#include "tests/fixtures/test_bundle.h"

namespace krv {
namespace {

std::array<std::atomic<int>, localization::kPlainTextCount + localization::kFormatTextCount> g_lookupCounts;

void countLookup(std::string_view key) {
  const localization::CatalogueText* text = localization::catalogueTextForKey(key);
  if (text) ++g_lookupCounts[static_cast<size_t>(text - localization::catalogueTexts().data())];
}

TEST(TextStoreConcurrencyTest, ConcurrentFirstReadsLookUpEachTextOnce) {
  krv::testing::TestBundle bundle({"de"});
  bundle.writeStrings("de.lproj/Tessaru.strings", {{"kKRLocalizedCancel", "Abbrechen"},
                                                   {"kKRLocalizedTestTimedOut", "Zeit abgelaufen."},
                                                   {"kKRLocalizedYES", "JA"}});
  std::string (*const texts[])() = {
      &Localizations::Cancel,        &Localizations::TestTimedOut,  &Localizations::YES,
      &Localizations::Yes,           &Localizations::NoValue,       &Localizations::CommentCellLabel,
      &Localizations::ConnectionError, &Localizations::ServerAddress, &Localizations::PingPacketTimeout,
      &Localizations::AcceptSystemPin, &Localizations::Upload,       &Localizations::Download,
  };
  for (auto& count : g_lookupCounts) count = 0;
  localization::setLookupHookForTesting(&countLookup);

  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Half the threads read in reverse, so first reads of every text race.
      for (size_t i = 0; i < std::size(texts); ++i) {
        const size_t at = t % 2 ? std::size(texts) - 1 - i : i;
        seen[t].push_back(texts[at]());
      }
      if (t % 2) std::reverse(seen[t].begin(), seen[t].end());
    });
  }
  for (auto& thread : threads) thread.join();
  localization::setLookupHookForTesting(nullptr);

  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
  EXPECT_EQ(seen[0][0], "Abbrechen");
  EXPECT_EQ(seen[0][1], "Zeit abgelaufen.");
  EXPECT_EQ(seen[0][2], "JA");
  EXPECT_EQ(seen[0][3], "Yes");
  std::map<std::string, int> counts;
  for (size_t i = 0; i < g_lookupCounts.size(); ++i) {
    if (g_lookupCounts[i] != 0) counts[std::string(localization::catalogueTexts()[i].name)] = g_lookupCounts[i];
  }
  EXPECT_EQ(counts.size(), std::size(texts));
  for (const auto& [name, count] : counts) EXPECT_EQ(count, 1) << name;
}

}  // namespace
}  // namespace krv
