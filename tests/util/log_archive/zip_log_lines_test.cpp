// The zip line writers over real minizip archives: numbered lines with
// CR LF running on across calls, read back with minizip; the refusals.
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <string>

#include "util/log_archive/zip_log_lines.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zip_entry_text.h"

namespace krv {
namespace {

TEST(ZipLogLinesTest, NumberedLinesInADatedEntry) {
  testing::TempDir tmp;
  const std::string path = tmp.file("lines.zip");
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zipOpenEntryNow(zip, "eventLog.txt"), ZIP_OK);
  ZipLogLineContext context{zip, 0};
  EXPECT_EQ(zipWriteNumberedLine(&context, "first", 5), 5u);
  EXPECT_EQ(zipWriteNumberedLine(&context, "", 0), 0u);
  EXPECT_EQ(zipWriteNumberedLine(&context, "third\tcolumn", 12), 12u);
  EXPECT_EQ(context.lineNumber, 3u);
  zipCloseFileInZip(zip);
  zipClose(zip, "comment");
  EXPECT_EQ(testing::zipEntryText(path, "eventLog.txt"), "1\tfirst\r\n2\t\r\n3\tthird\tcolumn\r\n");
}

TEST(ZipLogLinesTest, Refusals) {
  testing::TempDir tmp;
  const std::string path = tmp.file("refusals.zip");
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zipOpenEntryNow(zip, ""), -1);
  EXPECT_EQ(zipOpenEntryNow(zip, nullptr), -1);
  EXPECT_EQ(zipOpenEntryNow(nullptr, "x.txt"), -1);
  EXPECT_EQ(zipWriteNumberedLine(nullptr, "x", 1), 0xFFFFFFFFu);
  ZipLogLineContext noArchive{nullptr, 0};
  EXPECT_EQ(zipWriteNumberedLine(&noArchive, "x", 1), 0xFFFFFFFFu);
  // Without an open entry minizip refuses the write.
  ZipLogLineContext noEntry{zip, 0};
  EXPECT_EQ(zipWriteNumberedLine(&noEntry, "x", 1), 0xFFFFFFFFu);
  zipClose(zip, nullptr);
}

}  // namespace
}  // namespace krv
