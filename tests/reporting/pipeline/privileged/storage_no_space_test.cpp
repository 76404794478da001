// A full file system: the samples folder on a 64 KiB tmpfs in a private
// mount namespace of a child process. The save that does not fit fails with
// ENOSPC and leaves the earlier file and no temporary file; once there is
// room the sample is stored.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "reporting/model/krv_system_info.h"
#include "reporting/pipeline/persistent_storage.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::reporting {
namespace {

using namespace testing_support;
using support::AnyCodable;
using support::CodableType;

ReportingSample sampleWith(size_t markerBytes) {
  ReportingSample sample(4, at("2024-03-05T14:07:09Z"), {});
  sample.deltas.push_back(std::make_shared<ReportingEvent>(
      FieldsDictionary{{"marker", AnyCodable(std::string(markerBytes, 'm'), CodableType::String)}},
      at("2024-03-05T14:07:09Z")));
  return sample;
}

std::string noSpaceScenario(const std::string& root) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
  if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    return std::string("tmpfs: ") + std::strerror(errno);
  }
  const std::string filler = root + "/filler";
  FILE* f = std::fopen(filler.c_str(), "w");
  if (!f) return "filler";
  const std::string block(36 * 1024, 'f');
  std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);

  testing::ServiceLogCapture log;
  if (!PersistentStorage::saveSample(sampleWith(100))) return "the small sample did not fit";
  const std::string folder = KRVSystemInfo::getUnsentSamplesDirectory().value_or("");
  const std::string file = folder + "/2024-03-05_14-07-09";
  std::vector<uint8_t> before;
  platform::readWholeFile(file, &before);
  int error = 0;
  if (PersistentStorage::saveSample(sampleWith(30 * 1024), &error)) return "a sample beyond the room was saved";
  if (error != ENOSPC) return "errno " + std::to_string(error);
  if (log.count(support::ErrorMessage::EV_DATAPIPE_ERROR_SAVING_SAMPLE) != 1) return "not logged";
  std::vector<uint8_t> after;
  platform::readWholeFile(file, &after);
  if (after != before) return "the earlier file changed";
  for (const std::string& name : SamplesRoot::namesIn(folder)) {
    if (name.find(".tmp.") != std::string::npos) return "left behind: " + name;
  }
  std::remove(filler.c_str());
  if (!PersistentStorage::saveSample(sampleWith(30 * 1024), &error)) return "not stored once there was room";
  const auto stored = PersistentStorage::oldestSample();
  if (!stored || stored->deltas.at(0)->fieldsDictionary.at("marker") !=
                     AnyCodable(std::string(30 * 1024, 'm'), CodableType::String)) {
    return "the stored sample is not the big one";
  }
  return {};
}

TEST(PersistentStorageNoSpaceTest, FullTmpfsKeepsTheEarlierFile) {
  KRV_REQUIRE_PRIVILEGES();
  SamplesRoot root;
  EXPECT_EQ(inChild([&] { return noSpaceScenario(root.root()); }), "");
}

}  // namespace
}  // namespace krv::reporting
