// The samples folder on real files in a temporary app group: names, the
// oldest sample, removal, the age purge across time zones, the wipe, damaged
// and foreign entries, two samples of one second, file modes, a writer
// killed mid-save, and a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "reporting/model/continuous_fields.h"
#include "reporting/pipeline/persistent_storage.h"
#include "reporting/pipeline/sample_accumulator.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/fixtures/scoped_time_zone.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::reporting {
namespace {

using namespace testing_support;
using support::AnyCodable;
using support::CodableType;
using support::Date;
using support::ErrorMessage;

ReportingSample sampleAt(const char* start, uint32_t sequence = 7, const std::string& marker = "m") {
  ReportingSample sample(sequence - 1, at(start), {});
  sample.deltas.push_back(std::make_shared<ReportingEvent>(
      FieldsDictionary{{"marker", AnyCodable(marker, CodableType::String)}}, at(start)));
  return sample;
}

std::string markerOf(const ReportingSample& sample) {
  return std::get<std::string>(sample.deltas.at(0)->fieldsDictionary.at("marker").value);
}

std::string fileText(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (failed(platform::readWholeFile(path, &bytes))) return "<none>";
  return std::string(bytes.begin(), bytes.end());
}

class PersistentStorageTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return root.folder() + "/" + name; }
  void save(const ReportingSample& sample) { ASSERT_TRUE(PersistentStorage::saveSample(sample)) << log.dump(); }
  std::vector<std::string> sampleNames() {
    std::vector<std::string> names = root.names();
    std::erase(names, std::string(platform::kBackupExclusionTagFile));
    return names;
  }

  SamplesRoot root;
  testing::ServiceLogCapture log;
};

TEST_F(PersistentStorageTest, FileNamesAreTheUtcStartSecondAndParseStrictly) {
  EXPECT_EQ(PersistentStorage::sampleFileName(at("2024-03-05T14:07:09Z", 0.9)), "2024-03-05_14-07-09");
  EXPECT_EQ(PersistentStorage::dateFromSampleFileName("2024-03-05_14-07-09"), at("2024-03-05T14:07:09Z"));
  for (const char* bad : {"2024-03-05_14-07-09.tmp.12.34", "2024-03-05_14-07-09 ", "2024-3-05_14-07-09",
                          "2024-03-05T14:07:09Z", "2024-02-30_14-07-09", "2024-03-05_24-00-00", "notes.txt", ""}) {
    EXPECT_FALSE(PersistentStorage::dateFromSampleFileName(bad)) << bad;
  }
  EXPECT_TRUE(PersistentStorage::isDiskFull(ENOSPC) && PersistentStorage::isDiskFull(EDQUOT) &&
              PersistentStorage::isDiskFull(EFBIG));
  EXPECT_FALSE(PersistentStorage::isDiskFull(EACCES));
}

TEST_F(PersistentStorageTest, OldestFirstThenRemoved) {
  EXPECT_FALSE(PersistentStorage::oldestSample());
  PersistentStorage::cleanUpSamples();
  EXPECT_TRUE(log.identifiers().empty()) << log.dump();

  save(sampleAt("2024-03-05T14:07:09Z", 1, "first"));
  save(sampleAt("2024-03-04T23:59:59Z", 2, "second"));
  EXPECT_EQ(sampleNames(), (std::vector<std::string>{"2024-03-04_23-59-59", "2024-03-05_14-07-09"}));
  EXPECT_EQ(testing::fileMode(root.folder()) & 0777, 0700);
  EXPECT_EQ(testing::fileMode(path("2024-03-05_14-07-09")) & 0777, 0600);

  auto oldest = PersistentStorage::oldestSample();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(markerOf(*oldest), "second");
  PersistentStorage::removeSample(*oldest);
  oldest = PersistentStorage::oldestSample();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(markerOf(*oldest), "first");
  PersistentStorage::removeSample(*oldest);
  PersistentStorage::removeSample(*oldest);
  EXPECT_EQ(log.texts().back(), "Sample does not exist. Could not delete: 2024-03-05_14-07-09");
  EXPECT_FALSE(PersistentStorage::oldestSample());
}

TEST_F(PersistentStorageTest, LocationValuesOfDeltasAreRounded) {
  ReportingSample sample = sampleAt("2024-03-05T14:07:09Z");
  const auto decimal = [](double v) { return AnyCodable(support::Decimal{v}, CodableType::Decimal); };
  sample.deltas[0]->fieldsDictionary = {{"lat", decimal(51.123456789)}, {"lon", decimal(-0.12345675)},
                                        {"accm", decimal(12.345)}};
  sample.deltas.push_back(std::make_shared<ReportingEvent>(
      FieldsDictionary{{"accm", decimal(-0.005)}, {"lat", AnyCodable(int64_t{51}, CodableType::Int)}},
      at("2024-03-05T14:08:00Z")));
  sample.discreteEvents.push_back(
      std::make_shared<ReportingEvent>(FieldsDictionary{{"lat", decimal(1.23456789)}}, at("2024-03-05T14:08:00Z")));
  save(sample);
  const auto read = PersistentStorage::oldestSample();
  ASSERT_TRUE(read);
  EXPECT_EQ(eventLines(read->deltas),
            (std::vector<std::string>{R"(2024-03-05T14:07:09Z {"accm":12.35,"lat":51.1234568,"lon":-0.1234568})",
                                      R"(2024-03-05T14:08:00Z {"accm":-0.01,"lat":51})"}));
  EXPECT_EQ(eventLines(read->discreteEvents), std::vector<std::string>{R"(2024-03-05T14:08:00Z {"lat":1.23456789})"});
  EXPECT_EQ(read->deltas[0]->fieldsDictionary.at("lat").type, CodableType::Decimal);
}

TEST_F(PersistentStorageTest, TwoSamplesOfOneSecondKeepTheirOwnFiles) {
  save(sampleAt("2024-03-05T14:07:09Z", 10, "earlier"));
  ReportingSample later = sampleAt("2024-03-05T14:07:09Z", 500, "later");
  later.startTime = at("2024-03-05T14:07:09Z", 0.8);
  save(later);
  save(sampleAt("2024-03-05T14:07:10Z", 900, "third"));  // its second is taken now too
  EXPECT_EQ(sampleNames(),
            (std::vector<std::string>{"2024-03-05_14-07-09", "2024-03-05_14-07-10", "2024-03-05_14-07-11"}));
  EXPECT_EQ(log.texts().size(), 2u) << log.dump();
  // Saving one sample again replaces its own file.
  save(sampleAt("2024-03-05T14:07:09Z", 10, "earlier again"));
  EXPECT_EQ(sampleNames().size(), 3u);

  std::vector<std::string> order;
  while (const auto sample = PersistentStorage::oldestSample()) {
    order.push_back(markerOf(*sample));
    PersistentStorage::removeSample(*sample);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"earlier again", "later", "third"}));
  EXPECT_TRUE(sampleNames().empty());
}

TEST_F(PersistentStorageTest, DamagedAndForeignEntriesNeverHoldBackNewerSamples) {
  const std::string folder = root.folder();
  testing::writeTextFile(path("2024-03-01_00-00-00"), "{\"sequence\":1,\"startTime\":\"2024-03-01T00:00:00Z\"");
  testing::writeTextFile(path("2024-03-01_00-00-01"), std::string("\xff\xfe{\"sequence\":1}", 16));
  testing::writeTextFile(path("2024-03-01_00-00-02"),
                         R"({"sequence":"1","startTime":"2024-03-01T00:00:02Z","deltas":[],"discreteEvents":[]})");
  ASSERT_EQ(mkdir(path("2024-03-01_00-00-03").c_str(), 0700), 0);
  testing::TempDir outside;
  const std::string target = outside.file("2024-03-01_00-00-04");
  const auto bytes = ReportingSample::encode(sampleAt("2024-03-01T00:00:04Z", 3, "outside"));
  testing::writeTextFile(target, std::string(bytes->begin(), bytes->end()));
  ASSERT_EQ(symlink(target.c_str(), path("2024-03-01_00-00-04").c_str()), 0);
  testing::writeTextFile(path("2024-03-01_00-00-05.tmp.123.456"), "half a samp");
  testing::writeTextFile(path("notes.txt"), "not a sample");
  save(sampleAt("2024-03-05T14:07:09Z", 9, "good"));

  for (int delivery = 0; delivery < 3; ++delivery) {
    const auto oldest = PersistentStorage::oldestSample();
    ASSERT_TRUE(oldest) << log.dump();
    EXPECT_EQ(markerOf(*oldest), "good");
  }
  // Each damaged file was logged once; the folder and the link once each.
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SAMPLE), 3u) << log.dump();
  size_t notRegular = 0;
  for (const std::string& text : log.texts()) notRegular += text.rfind("Not a regular file", 0) == 0;
  EXPECT_EQ(notRegular, 2u);
  EXPECT_EQ(sampleNames().size(), 8u);  // nothing deleted

  // The purge before their dates: the stray and the foreign name go, the
  // damaged files stay until their date passes, the folder and link stay.
  PersistentStorage::purgeSamples(folder, at("2024-02-01T00:00:00Z"));
  EXPECT_EQ(sampleNames(), (std::vector<std::string>{"2024-03-01_00-00-00", "2024-03-01_00-00-01",
                                                     "2024-03-01_00-00-02", "2024-03-01_00-00-03",
                                                     "2024-03-01_00-00-04", "2024-03-05_14-07-09"}));
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_PURGE_SAMPLE_BY_AGE), 2u);
  PersistentStorage::purgeSamples(folder, at("2024-03-02T00:00:00Z"));
  EXPECT_EQ(sampleNames(), (std::vector<std::string>{"2024-03-01_00-00-03", "2024-03-01_00-00-04",
                                                     "2024-03-05_14-07-09"}));
  EXPECT_EQ(fileText(target), std::string(bytes->begin(), bytes->end()));  // never followed
  EXPECT_NE(std::find(root.names().begin(), root.names().end(), platform::kBackupExclusionTagFile), root.names().end());

  // The wipe: regular files go; the folder itself stays while foreign
  // entries remain in it.
  PersistentStorage::deleteUnsentSamples();
  EXPECT_EQ(sampleNames(), (std::vector<std::string>{"2024-03-01_00-00-03", "2024-03-01_00-00-04"}));
  EXPECT_EQ(fileText(target), std::string(bytes->begin(), bytes->end()));
}

TEST_F(PersistentStorageTest, WipeRemovesTheFolderAndTheNextSaveBringsItBack) {
  save(sampleAt("2024-03-05T14:07:09Z"));
  const std::string folder = root.folder();
  PersistentStorage::deleteUnsentSamples();
  struct stat st{};
  EXPECT_NE(lstat(folder.c_str(), &st), 0);
  save(sampleAt("2024-03-05T15:00:00Z"));
  EXPECT_EQ(sampleNames(), std::vector<std::string>{"2024-03-05_15-00-00"});
}

TEST_F(PersistentStorageTest, WithoutAContainerEveryOperationLogsAndDoesNothing) {
  testing::TempDir other;
  testing::writeTextFile(other.file("file"), "x");
  platform::setAppGroupRoot(other.file("file"));  // a root under a regular file: no container
  int error = -1;
  EXPECT_FALSE(PersistentStorage::saveSample(sampleAt("2024-03-05T14:07:09Z"), &error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(PersistentStorage::oldestSample());
  PersistentStorage::removeSample(sampleAt("2024-03-05T14:07:09Z"));
  PersistentStorage::cleanUpSamples();
  PersistentStorage::deleteUnsentSamples();
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_CANNOT_SAVE_REPORT), 1u);
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_ERROR_SAVING_REPORT_NO_DIRECTORY), 2u);
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_CANNOT_READ_SAMPLES_DIRECTORY), 2u);
}

// The purge cut-off is local midnight seven days back, less 604,800
// seconds; file names are UTC.
TEST_F(PersistentStorageTest, PurgeCutOffInLocalTime) {
  testing::ScopedTimeZone zone("Europe/London");
  const struct {
    const char* now;
    const char* kept;
    const char* purged;
  } cases[] = {
      // Summer time all week: local midnight of 3 June is 23:00 UTC on 2 June.
      {"2024-06-10T12:00:00Z", "2024-06-02_23-59-59", "2024-06-02_22-59-59"},
      // Summer time began on 31 March: the cut-off, 604,800 s before local
      // midnight of 2 April, is 23:00 on 25 March, an hour before midnight.
      {"2024-04-02T12:00:00Z", "2024-03-25_23-30-00", "2024-03-25_22-59-59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    TestClock clock(at(c.now));
    testing::writeTextFile(path(c.kept), "{}");
    testing::writeTextFile(path(c.purged), "{}");
    PersistentStorage::cleanUpSamples();
    EXPECT_EQ(sampleNames(), std::vector<std::string>{c.kept});
    std::remove(path(c.kept).c_str());
  }
}

// A writer killed at any moment leaves whole samples and strays that do not
// read as samples, which the next purge removes.
TEST_F(PersistentStorageTest, WriterKilledMidSaveLeavesOnlyWholeSamples) {
  const std::string folder = root.folder();
  ReportingSample big = sampleAt("2024-03-05T14:00:00Z", 1);
  for (int i = 0; i < 300; ++i) {
    big.deltas[0]->fieldsDictionary["key" + std::to_string(i)] = AnyCodable(std::string(64, 'v'), CodableType::String);
  }
  for (int round = 0; round < 50; ++round) {
    int saved[2];
    ASSERT_EQ(pipe(saved), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(saved[0]);
      for (int k = 0;; ++k) {
        ReportingSample sample = big;
        sample.sequence = static_cast<uint32_t>(round * 100000 + k);
        sample.startTime = at("2024-03-05T14:00:00Z").addSeconds(round * 100000 + k);
        if (PersistentStorage::saveSample(sample) && k == 0) (void)!write(saved[1], "s", 1);
      }
    }
    close(saved[1]);
    // Once the first save is in, the kill lands at a different point of the
    // following ones each round.
    pollfd ready{saved[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the writer saved nothing within 30 s";
    std::this_thread::sleep_for(std::chrono::microseconds(137 * (round % 23)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(saved[0]);
  }
  size_t samples = 0;
  size_t strays = 0;
  for (const std::string& name : sampleNames()) {
    if (PersistentStorage::dateFromSampleFileName(name)) {
      std::vector<uint8_t> bytes;
      ASSERT_EQ(platform::readWholeFile(path(name), &bytes), kStatusSuccess);
      EXPECT_TRUE(ReportingSample::decode(bytes)) << name;
      ++samples;
    } else {
      EXPECT_NE(name.find(".tmp."), std::string::npos) << name;
      ++strays;
    }
  }
  EXPECT_GE(samples, 50u);
  PersistentStorage::purgeSamples(folder, at("2024-03-01T00:00:00Z"));
  for (const std::string& name : sampleNames()) EXPECT_TRUE(PersistentStorage::dateFromSampleFileName(name)) << name;
  EXPECT_EQ(sampleNames().size(), samples);
  RecordProperty("strays", static_cast<int>(strays));
}

// A file-size limit below the sample's size makes the write fail with EFBIG,
// as a full disk does: the save says so, the earlier file stays, nothing is
// left behind, and the sample is stored once there is room.
TEST_F(PersistentStorageTest, FullDiskKeepsTheEarlierFileAndLaterStores) {
  const std::string folder = root.folder();
  ReportingSample small = sampleAt("2024-03-05T14:07:09Z", 5, "small");
  save(small);
  const std::string before = fileText(path("2024-03-05_14-07-09"));
  ReportingSample big = small;
  big.deltas[0]->fieldsDictionary["marker"] = AnyCodable(std::string(20000, 'b'), CodableType::String);

  const std::string failure = inChild([&]() -> std::string {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 4096;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit";
    int error = 0;
    if (PersistentStorage::saveSample(big, &error)) return "a save beyond the limit succeeded";
    if (error != EFBIG) return "errno " + std::to_string(error);
    if (fileText(path("2024-03-05_14-07-09")) != before) return "the earlier file changed";
    std::vector<std::string> names = SamplesRoot::namesIn(folder);
    if (names.size() != 2) return "left behind: " + std::to_string(names.size()) + " entries";

    // The accumulator keeps what it cannot store, at most 16, and stores it
    // when there is room again.
    testing::VirtualClock clock(1'000'000'000'000ull, wallNsOf(at("2024-03-06T00:00:00Z")));
    testing::VirtualClock::Scope scope(clock);
    SampleAccumulator accumulator;
    accumulator.resetSample();
    for (int i = 0; i < 18; ++i) {
      accumulator.addContinuousFields(TestFields(i, std::string(6000, 'x')), support::Date::now(), std::nullopt);
      clock.stepWallNs(60'000'000'000);
      accumulator.completeSample(support::Date::now());
    }
    if (accumulator.unsavedSampleCount() != SampleAccumulator::kMaxUnsavedSamples) {
      return "kept " + std::to_string(accumulator.unsavedSampleCount());
    }
    limit.rlim_cur = hard;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit back";
    accumulator.saveUnsavedSamples();
    if (accumulator.unsavedSampleCount() != 0) return "still kept after the limit was lifted";
    if (!PersistentStorage::saveSample(big, &error)) return "no save after the limit was lifted";
    // The tag, the big sample in place of the small one, and the 16 kept.
    names = SamplesRoot::namesIn(folder);
    if (names.size() != 18) return "stored " + std::to_string(names.size()) + " entries";
    return {};
  });
  EXPECT_EQ(failure, "");
  const std::string stored = fileText(path("2024-03-05_14-07-09"));
  const auto replaced = ReportingSample::decode(std::vector<uint8_t>(stored.begin(), stored.end()));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(markerOf(*replaced), std::string(20000, 'b'));
  // The two oldest completed samples were dropped; the others wait in order.
  EXPECT_EQ(sampleNames().front(), "2024-03-05_14-07-09");
  EXPECT_EQ(sampleNames().at(1), "2024-03-06_00-02-00");
}

}  // namespace
}  // namespace krv::reporting
