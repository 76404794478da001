// The message identifiers: the list's facts (count, uniqueness, order, the
// blocks), lookups by number and position, and the name check the catalogue
// build applies to declared events in the service blocks.
#include "support/logging/error_message.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "session/extension_state/extension_state_events.h"
#include "support/logging/support_events.h"
#include "tests/fixtures/event_capture.h"

namespace krv::support {
namespace {

TEST(ErrorMessageTest, ListHasUniqueNumbersAndNamesInDeclarationOrder) {
  std::set<int32_t> numbers;
  std::set<std::string> names;
  std::vector<std::pair<int32_t, int32_t>> descents;
  for (size_t i = 0; i < kErrorMessageCount; ++i) {
    const auto message = errorMessageAt(i);
    ASSERT_TRUE(message) << i;
    EXPECT_EQ(errorMessageIndex(*message), i);
    numbers.insert(errorMessageNumber(*message));
    names.insert(std::string(errorMessageName(*message)));
    if (i > 0 && errorMessageNumber(*errorMessageAt(i - 1)) > errorMessageNumber(*message)) {
      descents.emplace_back(errorMessageNumber(*errorMessageAt(i - 1)), errorMessageNumber(*message));
    }
  }
  EXPECT_EQ(numbers.size(), 1536u);
  EXPECT_EQ(names.size(), 1536u);
  EXPECT_FALSE(errorMessageAt(kErrorMessageCount));
  EXPECT_EQ(errorMessageAt(0), ErrorMessage::EV_NULL);
  EXPECT_EQ(errorMessageAt(1535), ErrorMessage::EV_THE_END);
  EXPECT_EQ(errorMessageNumber(ErrorMessage::EV_THE_END), 50000);
  // The one pair out of order, kept as declared.
  EXPECT_EQ(descents, (std::vector<std::pair<int32_t, int32_t>>{{32047, 32046}}));
  EXPECT_EQ(errorMessageIndex(ErrorMessage::EV_QZ_WFP_VETO_ALLOW_POLICY_INCOMING_2) + 1,
            errorMessageIndex(ErrorMessage::EV_QZ_WFP_VETO_ALLOW_POLICY_OUTGOING_2));
}

TEST(ErrorMessageTest, BlocksHoldTheirCounts) {
  struct Block {
    int32_t first, last;
    size_t cases;
  };
  const Block blocks[] = {
      {0, 0, 1},         {1000, 1004, 5},    {2031, 2031, 1},    {4001, 4409, 303},  {6000, 6001, 2},
      {7000, 7004, 5},   {10069, 10668, 208}, {12000, 12519, 72}, {13082, 13112, 9},  {14000, 14526, 32},
      {19000, 19091, 71}, {23000, 23028, 29}, {24000, 24507, 36}, {26000, 26012, 13}, {27000, 27001, 2},
      {29029, 29501, 64}, {30019, 30343, 182}, {32005, 32080, 55}, {36000, 36550, 194}, {37604, 37665, 18},
      {38000, 38212, 175}, {43800, 43811, 8}, {44000, 44051, 47}, {46505, 46507, 3},  {50000, 50000, 1},
  };
  size_t total = 0;
  for (const Block& block : blocks) {
    size_t cases = 0;
    for (int32_t n = block.first; n <= block.last; ++n) cases += errorMessageFromNumber(n).has_value();
    EXPECT_EQ(cases, block.cases) << block.first;
    EXPECT_TRUE(errorMessageFromNumber(block.first)) << block.first;
    EXPECT_TRUE(errorMessageFromNumber(block.last)) << block.last;
    total += cases;
  }
  EXPECT_EQ(total, kErrorMessageCount);
}

TEST(ErrorMessageTest, LooksUpByNumber) {
  EXPECT_EQ(errorMessageFromNumber(36008), ErrorMessage::EV_HVX_ROAMING_ENABLED);
  EXPECT_EQ(errorMessageFromNumber(38155), ErrorMessage::EV_DATAPIPE_HTTP_DATATASK_ERROR);
  EXPECT_EQ(errorMessageFromNumber(32046), ErrorMessage::EV_QZ_WFP_VETO_ALLOW_POLICY_OUTGOING_2);
  for (const int64_t none : {-1LL, 1LL, 999LL, 1005LL, 1004000LL, 49999LL, 50001LL, 0x100000000LL}) {
    EXPECT_FALSE(errorMessageFromNumber(none)) << none;
  }
  EXPECT_FALSE(errorMessageFromNumber(4008));  // a gap inside a block
  EXPECT_EQ(errorMessageName(ErrorMessage::EV_DATAPIPE_HTTP_DATATASK_ERROR), "EV_DATAPIPE_HTTP_DATATASK_ERROR");
  EXPECT_EQ(errorMessageName(static_cast<ErrorMessage>(4008)), "");
}

TEST(ErrorMessageTest, DeclaredServiceEventsCarryTheIdentifiersNames) {
  for (const auto& table : {std::span<const evt::EventInfo>(kSupportEvents),
                            std::span<const evt::EventInfo>(extstate::kExtensionStateEvents)}) {
    for (const evt::EventInfo& event : table) {
      EXPECT_TRUE(isServiceMessageNumber(event.id)) << event.name;
      EXPECT_TRUE(serviceEventNameMatches(event.id, event.name)) << event.name;
      EXPECT_EQ(event.category, 199u) << event.name;
    }
  }
  EXPECT_FALSE(serviceEventNameMatches(38012, "EV_DATAPIPE_SOMETHING_ELSE"));
  EXPECT_FALSE(serviceEventNameMatches(44001, "EV_DIAGS_CANCEL"));           // the name of 44000
  EXPECT_FALSE(serviceEventNameMatches(44020, "EV_DIAGS_ANY_NAME"));         // a gap of the diagnostics block
  EXPECT_TRUE(serviceEventNameMatches(36008, "EV_HVX_ANY_NAME"));            // outside the service blocks
}

TEST(ErrorMessageTest, SupportEventTableIsInTheCatalogue) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kSupportEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kSupportEvents));
}

}  // namespace
}  // namespace krv::support
