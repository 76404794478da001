// The one test double of the support archive for the application's service:
// "building" an archive writes a small file of the given name into the
// uploads folder (or builds nothing) and calls back at once. Header only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "client/qz/osx/TessaruClient/services/client_protocol_impl.h"

namespace krv::testing {

class FakeDiagnosticsArchiver final : public app::DiagnosticsArchiver {
 public:
  explicit FakeDiagnosticsArchiver(std::string uploads) : uploads_(std::move(uploads)) {}

  void invokeCreateDiagnosticZipWithCompletionHandler(Completion completion) override {
    ++builds;
    if (!nextArchive) {
      completion(static_cast<int32_t>(0x80000000u), std::nullopt);
      return;
    }
    const std::string path = uploads_ + "/" + *nextArchive;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)::write(fd, "PK\x05\x06", 4);
      ::close(fd);
    }
    completion(0, path);
  }
  std::optional<std::string> getZiplogFilePath() override { return uploads_; }

  std::optional<std::string> nextArchive;  // the name of the next archive; none builds nothing
  int builds = 0;

 private:
  std::string uploads_;
};

}  // namespace krv::testing
