// The extension's reply to SaveDiagnosticsToZipWithReply: into the support
// archive: a reply frame's bytes (CBOR, as the socket carries them) are
// decoded, and its first argument, with four descriptors of a small file
// passed along, is written into a fresh archive. Whatever the reply holds,
// every descriptor is closed afterwards, only plain names become entries, and
// the archive still reads back.
#include <dirent.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/diagnostics/diagnostics_archive.h"
#include "app/log/event_log.h"
#include "platform/xpc/xpc_connection.h"
#include "platform/xpc/xpc_frame.h"

namespace {

namespace x = krv::platform::xpc;

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct Bench {
  std::string root;
  std::string dump;
  Bench() {
    char pattern[] = "/tmp/krv-fuzz-diagreply-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    dump = root + "/dump";
    const int fd = ::open(dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)::write(fd, "dump text\n", 10);
    ::close(fd);
    // The application log's file is open before descriptors are counted.
    krv::app::KRVEventLog::instance().error("diagnostics reply fuzzing");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bench bench;
  x::Frame frame;
  if (x::decodeFrame(data, size, frame) != x::FrameStatus::Ok || !frame.arguments.is_array() ||
      frame.arguments.empty()) {
    return 0;
  }
  const std::string archive = bench.root + "/a.zip";
  ::unlink(archive.c_str());
  void* zip = krv::app::createDiagnosticsArchive(archive);
  if (!zip) __builtin_trap();
  // The application's entries come first in a real archive (and minizip's
  // reader takes no archive without entries).
  if (krv::app::zipDataToFile(zip, "deviceInfo.txt", "{\r\n}") != 0) __builtin_trap();
  krv::app::closeDiagnosticsArchive(zip);

  const size_t before = openDescriptors();
  std::vector<x::Descriptor> descriptors;
  for (int i = 0; i < 4; ++i) descriptors.emplace_back(::open(bench.dump.c_str(), O_RDONLY | O_CLOEXEC));
  const auto outcome = krv::app::writeExtensionReply(archive, frame.arguments[0], descriptors);
  if (!descriptors.empty() || openDescriptors() != before) __builtin_trap();
  if (outcome.filesWritten > 4 || outcome.eventLogFiles > 4) __builtin_trap();

  // Every entry has a plain name (or is the event log), and the archive reads back.
  unzFile u = unzOpen(archive.c_str());
  if (!u) __builtin_trap();
  for (int s = unzGoToFirstFile(u); s == UNZ_OK; s = unzGoToNextFile(u)) {
    char name[256] = {};
    unz_file_info info{};
    if (unzGetCurrentFileInfo(u, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) __builtin_trap();
    if (!krv::app::isPlainEntryName(name)) __builtin_trap();
  }
  unzClose(u);
  return 0;
}
