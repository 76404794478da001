#include "util/log_archive/zip_log_lines.h"

#include <minizip/zip.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace krv {
namespace {

constexpr uint32_t kWriterFailed = 0xFFFFFFFFu;
constexpr int kLineNumberMaxText = 11;

}  // namespace

int zipOpenEntryNow(void* archive, const char* name) {
  if (!archive || !name || name[0] == '\0') return -1;
  const time_t now = std::time(nullptr);
  struct tm local {};
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) return -1;
  zip_fileinfo info{};
  info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  return zipOpenNewFileInZip(static_cast<zipFile>(archive), name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                             Z_DEFAULT_COMPRESSION);
}

uint32_t zipWriteNumberedLine(void* context, const char* text, uint32_t length) {
  auto* c = static_cast<ZipLogLineContext*>(context);
  if (!c || !c->archive || (!text && length != 0)) return kWriterFailed;
  char number[24];
  const int n = std::snprintf(number, sizeof number, "%u\t", ++c->lineNumber);
  if (n < 0 || n - 1 > kLineNumberMaxText) return kWriterFailed;
  auto* archive = static_cast<zipFile>(c->archive);
  if (zipWriteInFileInZip(archive, number, static_cast<unsigned>(n)) != ZIP_OK) return kWriterFailed;
  if (length != 0 && zipWriteInFileInZip(archive, text, length) != ZIP_OK) return kWriterFailed;
  if (zipWriteInFileInZip(archive, "\r\n", 2) != ZIP_OK) return kWriterFailed;
  return length;
}

}  // namespace krv
