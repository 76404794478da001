// The service logger: what each operation hands to the installed blocks
// (levels, numbers, argument texts), and that nothing happens without them.
#include "support/logging/logger.h"

#include <gtest/gtest.h>

#include "support/text/date.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::support {
namespace {

using Entry = krv::testing::ServiceLogCapture::IdEntry;

TEST(LoggerTest, IdentifierOperationsPassLevelNumberAndArgumentTexts) {
  krv::testing::ServiceLogCapture log;
  Logger::error(ErrorMessage::EV_DATAPIPE_HTTP_DATATASK_ERROR, "Could not parse url");
  Logger::warning(ErrorMessage::EV_DATAPIPE_COULD_NOT_PARSE_CONTENT_LENGTH);
  Logger::info(ErrorMessage::EV_DIAGS_CANCEL, 7, int64_t{-3}, uint8_t{200}, true);
  Logger::debug(ErrorMessage::EV_DIAGS_CANCEL, 12.5, 60.0, 1e30, 0.0001, 1e-5, Date{0.9});
  Logger::verbose(ErrorMessage::EV_DIAGS_CANCEL, "dropped");

  const auto ids = log.identifiers();
  ASSERT_EQ(ids.size(), 4u) << log.dump();
  EXPECT_EQ(ids[0].level, 3);
  EXPECT_EQ(ids[0].number, 38155);
  EXPECT_EQ(ids[0].arguments, std::vector<std::string>{"Could not parse url"});
  EXPECT_EQ(ids[1].level, 4);
  EXPECT_EQ(ids[1].number, 38042);
  EXPECT_TRUE(ids[1].arguments.empty());
  EXPECT_EQ(ids[2].level, 2);
  EXPECT_EQ(ids[2].number, 44000);
  EXPECT_EQ(ids[2].arguments, (std::vector<std::string>{"7", "-3", "200", "true"}));
  EXPECT_EQ(ids[3].level, 5);
  EXPECT_EQ(ids[3].arguments,
            (std::vector<std::string>{"12.5", "60.0", "1e+30", "0.0001", "1e-05", "2001-01-01 00:00:00 +0000"}));
}

TEST(LoggerTest, TextOperationsPassLevelAndText) {
  krv::testing::ServiceLogCapture log;
  Logger::error("e");
  Logger::warning("w");
  Logger::info("i");
  Logger::debug(std::string("d"));
  Logger::verbose("v");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"e", "w", "i", "d"}));
  EXPECT_TRUE(log.identifiers().empty());
}

TEST(LoggerTest, NothingHappensWithoutBlocks) {
  Logger::error(ErrorMessage::EV_DIAGS_CANCEL, "before");
  Logger::error("before");
  krv::testing::ServiceLogCapture log;
  EXPECT_TRUE(log.identifiers().empty());
  EXPECT_TRUE(log.texts().empty());
  Logger::setLoggingBlock(nullptr);
  Logger::info("after the text block went");
  Logger::info(ErrorMessage::EV_DIAGS_CANCEL);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(log.identifiers().size(), 1u);
}

TEST(LoggerDeathTest, IdentifiersOutsideTheServiceBlocksAreDropped) {
  krv::testing::ServiceLogCapture log;
  EXPECT_DEBUG_DEATH(Logger::error(ErrorMessage::EV_HVX_ROAMING_ENABLED), "reporting and diagnostics blocks");
  EXPECT_TRUE(log.identifiers().empty());
}

}  // namespace
}  // namespace krv::support
