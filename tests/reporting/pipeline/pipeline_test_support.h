// Helpers of the pipeline's tests: dates by their service text, a virtual
// clock whose wall time the test sets, a temporary app-group root for the
// samples folder, the samples stored there, a small field set, and a piece of
// a test run in a child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/app_group.h"
#include "platform/files/private_files.h"
#include "reporting/model/reporting_sample.h"
#include "reporting/model/sample_fields_base.h"
#include "shared/shared_user_defaults.h"
#include "support/text/krv_date_formatter.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::reporting::testing_support {

// "2024-03-05T10:00:03Z" plus a fraction of a second.
inline support::Date at(const char* text, double fraction = 0) {
  const auto date = support::KRVDateFormatter().dateFrom(text);
  EXPECT_TRUE(date) << text;
  return support::Date{date.value_or(support::Date{}).timeIntervalSinceReferenceDate + fraction};
}

inline int64_t wallNsOf(support::Date date) {
  return static_cast<int64_t>(std::llround(date.timeIntervalSince1970() * 1e9));
}

// A virtual clock installed as the process clock, whose wall time the test sets.
class TestClock {
 public:
  explicit TestClock(support::Date start) : clock_(1'000'000'000'000ull, wallNsOf(start)), scope_(clock_) {}
  void set(support::Date now) { clock_.stepWallNs(wallNsOf(now) - clock_.wallNs()); }
  testing::VirtualClock& clock() { return clock_; }

 private:
  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_;
};

// A temporary app-group root: the samples folder is <root>/<group>/Container/Samples.
class SamplesRoot {
 public:
  SamplesRoot() { platform::setAppGroupRoot(dir_.path()); }
  ~SamplesRoot() { platform::setAppGroupRoot(""); }
  // The folder (created as the pipeline creates it).
  std::string folder() const { return getSamplesDirectory().value_or(""); }
  // The entries of the folder by name.
  std::vector<std::string> names() const { return namesIn(folder()); }
  static std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The stored samples by file name (sample files only).
  std::map<std::string, ReportingSample> samples() const {
    std::map<std::string, ReportingSample> out;
    for (const std::string& name : names()) {
      if (name == platform::kBackupExclusionTagFile) continue;
      std::vector<uint8_t> bytes;
      if (failed(platform::readWholeFile(folder() + "/" + name, &bytes))) continue;
      if (auto sample = ReportingSample::decode(bytes)) out.emplace(name, std::move(*sample));
    }
    return out;
  }
  const std::string& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

// A field set of two fields, x (integer) and y (text).
class TestFields : public SampleFieldsBase {
 public:
  TestFields() = default;
  TestFields(std::optional<int64_t> xValue, std::optional<std::string> yValue) : x(xValue), y(std::move(yValue)) {}
  std::optional<int64_t> x;
  std::optional<std::string> y;

 protected:
  void ownFields(FieldTable& table) const override {
    table.add("x", x);
    table.add("y", y);
  }
};

// The fields of an event as compact JSON text, for comparisons.
inline std::string fieldsText(const ReportingEventPtr& event) {
  return support::AnyCodable(event->fieldsDictionary, support::CodableType::Dictionary)
      .encode({support::JsonDateEncoding::KRVDateFormat});
}
inline std::string timeText(support::Date date) { return support::KRVDateFormatter().stringFrom(date); }

// "time fields" lines of events, in order.
inline std::vector<std::string> eventLines(const ReportingEventList& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) lines.push_back(timeText(e->timestamp) + " " + fieldsText(e));
  return lines;
}

// Runs `body` in a child process; its text is the failure ("" passes).
inline std::string inChild(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    const std::string failure = body();
    if (!failure.empty()) (void)!write(pipeFds[1], failure.data(), failure.size());
    _exit(failure.empty() ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return text.empty() ? "child failed" : text;
  return {};
}

}  // namespace krv::reporting::testing_support
