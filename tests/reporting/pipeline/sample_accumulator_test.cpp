// The sample accumulator in virtual time: its intake rules, each source,
// completion with the running baseline, and the chain from one sample to
// the next, with completed samples stored in a temporary app group.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/model/diagnostic_report.h"
#include "reporting/model/continuous_fields.h"
#include "reporting/pipeline/persistent_storage.h"
#include "reporting/pipeline/sample_accumulator.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::reporting {
namespace {

using namespace testing_support;
using nlohmann::json;
using support::AnyCodable;
using support::CodableType;
using support::Date;
using support::ErrorMessage;

KRVAdapterInfo adapter(uint32_t index, int64_t type, const char* address = "10.0.0.5") {
  KRVAdapterInfo a;
  a.interfaceIndex = index;
  a.adapterType = type;
  a.name = "if" + std::to_string(index);
  a.ipv4Addresses = {address};
  return a;
}

KRVAdapterByteCounts counts(uint32_t index, uint32_t sent, uint32_t received) {
  KRVAdapterByteCounts c(index);
  c.sent = sent;
  c.recv = received;
  return c;
}

class SampleAccumulatorTest : public ::testing::Test {
 protected:
  SampleAccumulatorTest() : clock(at("2024-03-05T10:00:00Z", 0.4)) {}

  // A new chain starting now.
  void newChain() { accumulator.resetSample(); }
  void continuous(Date time, std::optional<int64_t> x, std::optional<std::string> y = std::nullopt) {
    accumulator.addContinuousFields(TestFields(x, std::move(y)), time, std::nullopt);
  }
  FieldsDictionary one(const std::string& key, AnyCodable value) { return FieldsDictionary{{key, std::move(value)}}; }

  SamplesRoot root;
  TestClock clock;
  testing::ServiceLogCapture log;
  SampleAccumulator accumulator;
};

// --- intake ---------------------------------------------------------------------------------

TEST_F(SampleAccumulatorTest, NothingIsRecordedWithoutASample) {
  continuous(Date::now(), 1);
  accumulator.addDiscreteEvent(one("a", AnyCodable(int64_t{1}, CodableType::Int)), Date::now());
  accumulator.addFlow(KRVFlow{}, Date::now());
  KRVSessionStats stats;
  stats.bytesIn = 10;
  accumulator.addSessionStats(stats, Date::now());
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_SAMPLE_IS_NIL), 1u);
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_NO_CURRENT_SAMPLE), 3u);
  EXPECT_TRUE(accumulator.continuousEventList().empty() && accumulator.discreteEventList().empty() &&
              accumulator.flowEventList().empty());
  EXPECT_FALSE(accumulator.isBeforeSampleStart(Date{}));
  // The statistics were not taken: the next ones count from the same zero.
  newChain();
  accumulator.addSessionStats(stats, Date::now());
  ASSERT_EQ(accumulator.discreteEventList().size(), 1u);
  EXPECT_EQ(fieldsText(accumulator.discreteEventList()[0]), R"({"qorRxBytes":10})");
}

TEST_F(SampleAccumulatorTest, EventTimesAgainstTheSampleStart) {
  newChain();
  const Date start = accumulator.currentSample()->startTime;
  EXPECT_TRUE(accumulator.isBeforeSampleStart(start.addSeconds(-1)));
  EXPECT_FALSE(accumulator.isBeforeSampleStart(start));

  // A continuous time before the start is replaced by now.
  clock.set(at("2024-03-05T10:00:05Z", 0.5));
  continuous(at("2024-03-05T09:59:00Z"), 1);
  ASSERT_EQ(accumulator.continuousEventList().size(), 1u);
  EXPECT_EQ(accumulator.continuousEventList()[0]->timestamp, at("2024-03-05T10:00:05Z", 0.5));
  // Discrete and flow events before the start are dropped.
  accumulator.addDiscreteEvent(one("a", AnyCodable(int64_t{1}, CodableType::Int)), at("2024-03-05T09:59:00Z"));
  accumulator.addFlow(KRVFlow{}, at("2024-03-05T09:59:00Z"));
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_EVENT_TIME_BEFORE_START_TIME), 2u);
  // An empty discrete map is not recorded; an empty continuous event is.
  accumulator.addDiscreteEvent({}, Date::now());
  EXPECT_TRUE(accumulator.discreteEventList().empty());
  continuous(Date::now(), std::nullopt);
  EXPECT_EQ(accumulator.continuousEventList().size(), 2u);

  // The clock set back before the start second: now is no help either.
  clock.set(at("2024-03-05T09:58:00Z"));
  continuous(at("2024-03-05T09:59:00Z"), 2);
  EXPECT_EQ(accumulator.continuousEventList().size(), 2u);
  EXPECT_TRUE(log.logged(ErrorMessage::EV_DATAPIPE_SAMPLE_BAD_TIMESTAMP, support::Logger::kLevelWarning,
                         {"2024-03-05 09:58:00 +0000", "2024-03-05 10:00:00 +0000"}))
      << log.dump();
}

TEST_F(SampleAccumulatorTest, NonFiniteValuesBecomeNullAtIntake) {
  newChain();
  LocationState location(true, kLocationAuthorizedAlways, true, std::nan(""), 1.5, HUGE_VAL);
  accumulator.updateLocation(location, Date::now());
  FieldsDictionary discrete{{"rate", AnyCodable(-HUGE_VAL, CodableType::Double)},
                            {"ok", AnyCodable(int64_t{1}, CodableType::Int)}};
  accumulator.addDiscreteEvent(discrete, Date::now());
  EXPECT_EQ(fieldsText(accumulator.continuousEventList().at(0)),
            R"({"accm":null,"current":true,"lat":null,"locPermission":"Authorized","lon":1.5,"noloc":false})");
  EXPECT_EQ(fieldsText(accumulator.discreteEventList().at(0)), R"({"ok":1,"rate":null})");
  EXPECT_EQ(log.texts().size(), 3u) << log.dump();
  clock.set(at("2024-03-05T10:01:00Z"));
  accumulator.completeSample(Date::now());
  EXPECT_EQ(root.samples().size(), 1u);
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_CANNOT_ENCODE_SAMPLE), 0u);
}

// --- sources ------------------------------------------------------------------------------------

TEST_F(SampleAccumulatorTest, ContinuousSourcesAndTheirKeys) {
  newChain();
  const Date now = Date::now();
  accumulator.updateConnectorGroup(std::string("1b4e28ba-2fa1-11d2-883f-0016d3cca427"), std::string("Corp"), 3, now);
  accumulator.addAppOpenEvent("com.example.daemon", 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt, now);
  accumulator.addAppOpenEvent("com.example.mail", 11, std::string("Mail"), std::string("Mail.app"), std::nullopt,
                              std::string("16.0"), now);
  accumulator.setBandwidthTestInProgress(true);
  accumulator.setBandwidthTestInProgress(false);
  EXPECT_EQ(eventLines(accumulator.continuousEventList()),
            (std::vector<std::string>{
                R"(2024-03-05T10:00:00Z {"cg.n3.id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","cg.n3.name":"Corp"})",
                R"(2024-03-05T10:00:00Z {})",
                R"(2024-03-05T10:00:00Z {"app.n1.friendly":"Mail.app","app.n1.name":"Mail","app.n1.version":"16.0"})",
                R"(2024-03-05T10:00:00Z {"bw_testing":true})",
                R"(2024-03-05T10:00:00Z {})",
            }));
}

TEST_F(SampleAccumulatorTest, FlowsGoUnderTheirApplicationsKey) {
  newChain();
  accumulator.addAppOpenEvent("com.example.mail", 11, std::string("Mail"), std::nullopt, std::nullopt, std::nullopt,
                              Date::now());
  accumulator.updateAdapters({adapter(5, kAdapterTypeWifi)}, {});
  KRVFlow flow;
  flow.processId = 11;
  flow.flowId = 1;
  flow.interfaceIndex = 5;
  flow.isPassthrough = true;
  accumulator.addFlow(flow, Date::now());
  flow.processId = 99;
  flow.flowId = 2;
  flow.isPassthrough = false;
  accumulator.addFlow(flow, Date::now());
  EXPECT_EQ(accumulator.flowEventCount(), 2);
  ASSERT_EQ(accumulator.flowEventList().size(), 2u);
  const auto keys = [](const ReportingEventPtr& e) { return e->fieldsDictionary.begin()->first; };
  EXPECT_EQ(keys(accumulator.flowEventList()[0]), "app.n0.flows");
  EXPECT_EQ(keys(accumulator.flowEventList()[1]), "app.unknown.flows");
  EXPECT_NE(fieldsText(accumulator.flowEventList()[0]).find(R"("link":"wifi.n5")"), std::string::npos);
  EXPECT_EQ(fieldsText(accumulator.flowEventList()[1]).find("link"), std::string::npos);
}

TEST_F(SampleAccumulatorTest, ClientStateNamesItsAdaptersByPrefix) {
  newChain();
  accumulator.updateAdapters({adapter(4, kAdapterTypeWired)}, {});
  TessaruClientState state;
  state.tessaruInterfaceIndex = 4;
  state.activeAdapterIndex = 8;  // no such adapter
  accumulator.updateClientState(state);
  const auto& fields = accumulator.continuousEventList().back()->fieldsDictionary;
  EXPECT_EQ(fields.at("tessaruAdapter"), AnyCodable(std::string("nic.n4")));
  EXPECT_EQ(fields.count("activeAdapter"), 0u);
}

TEST_F(SampleAccumulatorTest, SessionStatisticsAndReports) {
  newChain();
  KRVSessionStats first;
  first.bytesIn = 1000;
  first.packetsIn = 10;
  accumulator.addSessionStats(first, Date::now());
  KRVSessionStats second = first;
  second.bytesIn = 1500;
  accumulator.addSessionStats(second, Date::now());
  accumulator.addSessionStats(second, Date::now());  // nothing moved: no event
  auto report = std::make_shared<diagnostics::DiagnosticReport>();
  accumulator.addDiagnosticsTestReport(report, Date::now());
  diagnostics::BandwidthTestResult result;
  result.adapterIndex = 77;
  accumulator.addBandwidthTestResult(result, Date::now());
  EXPECT_EQ(eventLines(accumulator.discreteEventList()),
            (std::vector<std::string>{
                R"(2024-03-05T10:00:00Z {"qorRxBytes":1000,"qorRxPackets":10})",
                R"(2024-03-05T10:00:00Z {"qorRxBytes":500})",
                R"(2024-03-05T10:00:00Z {"report":{"categories":[],"status":"Pass"}})",
                R"(2024-03-05T10:00:00Z {"bandwidthResult":{"passthrough":true,"source":"unknown"}})",
            }));
}

// --- adapters ---------------------------------------------------------------------------------

TEST_F(SampleAccumulatorTest, AdapterIsReportedFromItsFirstTrafficOn) {
  newChain();
  const KRVAdapterInfo wifi = adapter(5, kAdapterTypeWifi);
  accumulator.updateAdapters({wifi}, {counts(5, 0, 0)});
  ASSERT_EQ(accumulator.adapterStates().count(5), 1u);
  EXPECT_EQ(accumulator.adapterStates().at(5).prefix, "wifi.n5");
  EXPECT_TRUE(accumulator.continuousEventList().empty());
  accumulator.updateAdapters({wifi}, {counts(5, 10, 0)});
  ASSERT_EQ(accumulator.continuousEventList().size(), 1u);
  EXPECT_EQ(accumulator.continuousEventList()[0]->fieldsDictionary.size(), 15u);
  EXPECT_EQ(accumulator.continuousEventList()[0]->fieldsDictionary.count("wifi.n5.address"), 1u);
  accumulator.updateAdapters({wifi}, {counts(5, 0, 0)});
  EXPECT_EQ(accumulator.continuousEventList().size(), 2u);

  EXPECT_EQ(accumulator.adapterPrefix(adapter(3, 7)), "7.n3");
  EXPECT_EQ(accumulator.adapterPrefix(adapter(3, kAdapterTypeCellular)), "wwan.n3");

  // Gone: one event with every key null under its prefix, once.
  accumulator.updateAdapters({}, {});
  ASSERT_EQ(accumulator.continuousEventList().size(), 3u);
  for (const auto& [key, value] : accumulator.continuousEventList()[2]->fieldsDictionary) {
    EXPECT_TRUE(value.isUnit()) << key;
    EXPECT_EQ(key.rfind("wifi.n5.", 0), 0u) << key;
  }
  accumulator.updateAdapters({}, {});
  EXPECT_EQ(accumulator.continuousEventList().size(), 3u);
  EXPECT_EQ(accumulator.adapterStates().count(5), 1u);
}

TEST_F(SampleAccumulatorTest, GroupedAdaptersShareOneEvent) {
  newChain();
  accumulator.adapterGroups().emplace_back("office", [](const KRVAdapterInfo& a) { return a.adapterType == kAdapterTypeWired; });
  accumulator.updateAdapters({adapter(4, kAdapterTypeWired, "10.0.4.1"), adapter(6, kAdapterTypeWired, "10.0.6.1")},
                             {counts(4, 1, 1), counts(6, 1, 1)});
  ASSERT_EQ(accumulator.continuousEventList().size(), 1u);
  const auto& fields = accumulator.continuousEventList()[0]->fieldsDictionary;
  EXPECT_EQ(fields.at("nic.office.address"), AnyCodable(std::string("10.0.4.1,10.0.6.1")));
  EXPECT_EQ(fields.at("nic.office.id"), AnyCodable(std::string("office")));
  // Byte counts of the group add up under its prefix.
  accumulator.updateAdapterByteCounts({counts(4, 100, 100), counts(6, 100, 100)});
  accumulator.updateAdapterByteCounts({counts(4, 4000000100u, 100), counts(6, 4000000100u, 300)});
  ASSERT_EQ(accumulator.discreteEventList().size(), 1u);
  EXPECT_EQ(fieldsText(accumulator.discreteEventList()[0]),
            R"({"nic.office.rxbytes":200,"nic.office.txbytes":8000000000})");
}

TEST_F(SampleAccumulatorTest, ByteCountLifecycleAcrossAWrap) {
  newChain();
  accumulator.updateAdapters({adapter(5, kAdapterTypeWifi)}, {});
  accumulator.updateAdapterByteCounts({counts(5, 4294966796u, 2000), counts(5, 0, 0), counts(9, 50, 50)});
  EXPECT_TRUE(accumulator.discreteEventList().empty());  // the first reading only sets the counters
  accumulator.updateAdapterByteCounts({counts(5, 0, 2600)});  // sent wrapped at 2^32
  accumulator.updateAdapterByteCounts({counts(5, 100, 2600)});
  EXPECT_EQ(eventLines(accumulator.discreteEventList()),
            (std::vector<std::string>{R"(2024-03-05T10:00:00Z {"wifi.n5.rxbytes":600,"wifi.n5.txbytes":500})",
                                      R"(2024-03-05T10:00:00Z {"wifi.n5.txbytes":100})"}));
}

// --- completion ---------------------------------------------------------------------------------

TEST_F(SampleAccumulatorTest, WholeCycleCarriesTheBaselineIntoTheNextSample) {
  newChain();
  const uint32_t sequence = accumulator.currentSample()->sequence;
  continuous(at("2024-03-05T10:00:03Z", 0.2), 1, "a");
  continuous(at("2024-03-05T10:00:59Z", 0.9), 2);
  clock.set(at("2024-03-05T10:01:00Z", 0.3));
  accumulator.completeSample(Date::now());

  const auto stored = root.samples();
  ASSERT_EQ(stored.size(), 1u);
  const auto& [name, sample] = *stored.begin();
  EXPECT_EQ(name, "2024-03-05_10-00-00");
  EXPECT_EQ(sample.sequence, sequence);
  EXPECT_EQ(sample.endTime, at("2024-03-05T10:01:00Z"));
  EXPECT_EQ(eventLines(sample.deltas), (std::vector<std::string>{R"(2024-03-05T10:00:03Z {"x":1,"y":"a"})",
                                                                R"(2024-03-05T10:00:59Z {"x":2})"}));
  const ReportingSample next = *accumulator.currentSample();
  EXPECT_EQ(next.sequence, sequence + 1);
  EXPECT_EQ(next.startTime, at("2024-03-05T10:01:00Z"));
  EXPECT_EQ(eventLines(*next.baseline), (std::vector<std::string>{R"(2024-03-05T10:00:03Z {"y":"a"})",
                                                                   R"(2024-03-05T10:00:59Z {"x":2})"}));
  // Only what changed is a delta of the next sample.
  continuous(at("2024-03-05T10:01:30Z"), 2, "b");
  clock.set(at("2024-03-05T10:02:00Z", 0.5));
  accumulator.completeSample(Date::now());
  const auto second = root.samples().at("2024-03-05_10-01-00");
  EXPECT_EQ(eventLines(second.deltas), std::vector<std::string>{R"(2024-03-05T10:01:30Z {"y":"b"})"});
  EXPECT_EQ(eventLines(*second.baseline), eventLines(*next.baseline));
  EXPECT_EQ(eventLines(*accumulator.currentSample()->baseline),
            (std::vector<std::string>{R"(2024-03-05T10:00:59Z {"x":2})", R"(2024-03-05T10:01:30Z {"y":"b"})"}));
}

TEST_F(SampleAccumulatorTest, EventsOfTheEndSecondStayForTheNextSample) {
  newChain();
  clock.set(at("2024-03-05T10:01:00Z", 0.7));
  continuous(at("2024-03-05T10:01:00Z", 0.2), 1);
  continuous(at("2024-03-05T10:00:59Z", 0.999), 2);
  accumulator.addDiscreteEvent(one("late", AnyCodable(int64_t{1}, CodableType::Int)), at("2024-03-05T10:01:00Z", 0.5));
  accumulator.completeSample(Date::now());
  EXPECT_EQ(eventLines(root.samples().begin()->second.deltas),
            std::vector<std::string>{R"(2024-03-05T10:00:59Z {"x":2})"});
  EXPECT_EQ(eventLines(accumulator.continuousEventList()), std::vector<std::string>{R"(2024-03-05T10:01:00Z {"x":1})"});
  EXPECT_EQ(accumulator.discreteEventList().size(), 1u);
  EXPECT_EQ(accumulator.currentSample()->startTime, at("2024-03-05T10:01:00Z"));
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_SAMPLE_MOVE_DELTAS), 1u);
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_SAMPLE_MOVE_DISCRETE), 1u);
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_SAMPLE_MOVE_VALUE), 2u);
}

TEST_F(SampleAccumulatorTest, CompletionsThatChangeNothing) {
  // Without a sample, completion starts a chain.
  accumulator.completeSample(Date::now());
  ASSERT_TRUE(accumulator.currentSample());

  clock.set(at("2024-03-05T10:00:05Z", 0.3));
  accumulator.resetSample();
  continuous(Date::now(), 1);
  const ReportingSample started = *accumulator.currentSample();
  accumulator.completeSample(at("2024-03-05T10:00:05Z", 0.9));  // start equals end
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_SAMPLE_START_EQUALS_END), 1u);
  accumulator.completeSample(at("2024-03-05T10:00:01Z"));  // the clock went back
  EXPECT_TRUE(log.logged(ErrorMessage::EV_DATAPIPE_CLOCK_CHANGED, support::Logger::kLevelWarning));
  EXPECT_EQ(accumulator.currentSample()->sequence, started.sequence);
  EXPECT_EQ(accumulator.continuousEventList().size(), 1u);
  EXPECT_TRUE(root.samples().empty());
}

TEST_F(SampleAccumulatorTest, EmptyPeriodIsNotStored) {
  newChain();
  const ReportingSample started = *accumulator.currentSample();
  clock.set(at("2024-03-05T10:05:00Z", 0.6));
  accumulator.completeSample(Date::now());
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_SAMPLE_NO_EVENTS), 1u);
  EXPECT_TRUE(root.samples().empty());
  EXPECT_EQ(accumulator.currentSample()->sequence, started.sequence);
  EXPECT_NEAR(accumulator.currentSample()->startTime.timeIntervalSinceReferenceDate,
              at("2024-03-05T10:05:00Z", 0.6).timeIntervalSinceReferenceDate, 1e-6);
  EXPECT_FALSE(accumulator.currentSample()->endTime);
}

TEST_F(SampleAccumulatorTest, MergesWithinASecond) {
  newChain();
  continuous(at("2024-03-05T10:00:07Z", 0.2), 1);
  continuous(at("2024-03-05T10:00:07Z", 0.9), 2, "5");
  accumulator.addAppOpenEvent("com.example.mail", 11, std::string("Mail"), std::nullopt, std::nullopt, std::nullopt,
                              at("2024-03-05T10:00:01Z"));
  KRVFlow flow;
  flow.processId = 11;
  flow.flowId = 1;
  accumulator.addFlow(flow, at("2024-03-05T10:00:08Z", 0.1));
  flow.flowId = 2;
  accumulator.addFlow(flow, at("2024-03-05T10:00:08Z", 0.8));
  KRVSessionStats stats;
  stats.packetsOut = 3;
  accumulator.addSessionStats(stats, at("2024-03-05T10:00:08Z", 0.5));
  stats.packetsOut = 7;
  accumulator.addSessionStats(stats, at("2024-03-05T10:00:08Z", 0.6));
  clock.set(at("2024-03-05T10:01:00Z"));
  accumulator.completeSample(Date::now());
  const ReportingSample sample = root.samples().begin()->second;
  EXPECT_EQ(eventLines(sample.deltas), (std::vector<std::string>{R"(2024-03-05T10:00:01Z {"app.n0.name":"Mail"})",
                                                                R"(2024-03-05T10:00:07Z {"x":2,"y":"5"})"}));
  ASSERT_EQ(sample.discreteEvents.size(), 1u);
  const std::string discrete = fieldsText(sample.discreteEvents[0]);
  EXPECT_NE(discrete.find(R"("qorTxPackets":7)"), std::string::npos) << discrete;
  const json flows = json::parse(discrete)["app.n0.flows"];
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0]["id"], 1);
  EXPECT_EQ(flows[1]["id"], 2);
  EXPECT_EQ(accumulator.flowEventCount(), 0);
}

TEST_F(SampleAccumulatorTest, NullsRemoveKeysFromTheBaseline) {
  newChain();
  continuous(at("2024-03-05T10:00:01Z"), 1, "a");
  clock.set(at("2024-03-05T10:01:00Z"));
  accumulator.completeSample(Date::now());
  EXPECT_EQ(accumulator.runningBaseline().size(), 2u);
  // A null for a key the baseline lacks is dropped; one for a key it has is sent.
  FieldsDictionary nulls{{"x", AnyCodable()}, {"z", AnyCodable()}};
  const auto raw = std::make_shared<ReportingEvent>(nulls, at("2024-03-05T10:01:20Z"));
  EXPECT_EQ(eventLines(accumulator.filterDeltas({raw})), std::vector<std::string>{R"(2024-03-05T10:01:20Z {"x":null})"});
  EXPECT_EQ(accumulator.runningBaseline().count("x"), 0u);
  EXPECT_EQ(accumulator.runningBaseline().count("y"), 1u);

  ReportingSample completed(1, at("2024-03-05T10:01:00Z"), accumulator.currentSample()->baseline.value_or(ReportingEventList{}));
  completed.endTime = at("2024-03-05T10:02:00Z");
  completed.deltas = {std::make_shared<ReportingEvent>(FieldsDictionary{{"x", AnyCodable()}, {"w", AnyCodable()}},
                                                       at("2024-03-05T10:01:20Z")),
                      std::make_shared<ReportingEvent>(FieldsDictionary{{"v", AnyCodable(int64_t{9}, CodableType::Int)}},
                                                       at("2024-03-05T10:02:00Z"))};
  EXPECT_EQ(eventLines(accumulator.makeBaseline(completed, *completed.endTime)),
            std::vector<std::string>{R"(2024-03-05T10:00:01Z {"y":"a"})"});
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_REMOVE_NULL_BASELINE_DELTA), 1u);
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_SKIP_BASELINE_DELTA), 1u);
}

TEST_F(SampleAccumulatorTest, ChainsRestartAndFinish) {
  newChain();
  continuous(Date::now(), 1);
  const uint32_t first = accumulator.currentSample()->sequence;
  accumulator.resetSample();
  const uint32_t second = accumulator.currentSample()->sequence;
  accumulator.resetSample();
  EXPECT_TRUE(first != second || second != accumulator.currentSample()->sequence);
  EXPECT_EQ(accumulator.continuousEventList().size(), 1u);  // pending events survive
  EXPECT_TRUE(accumulator.runningBaseline().empty());

  clock.set(at("2024-03-05T10:00:30Z", 0.5));
  continuous(Date::now(), 2);
  accumulator.finishSample();  // ends one second after now: everything so far is in
  EXPECT_TRUE(accumulator.continuousEventList().empty());
  const auto stored = root.samples();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->second.endTime, at("2024-03-05T10:00:31Z"));

  TessaruClientState state;
  state.user = "alice";
  continuous(Date::now(), 3);
  accumulator.restartSample(state);
  ASSERT_EQ(accumulator.continuousEventList().size(), 1u);
  EXPECT_EQ(accumulator.continuousEventList()[0]->fieldsDictionary.at("m_user"), AnyCodable(std::string("alice")));
  EXPECT_TRUE(accumulator.runningBaseline().empty());
  EXPECT_TRUE(accumulator.currentSample()->baseline && accumulator.currentSample()->baseline->empty());
}

// Random continuous events and completions: each next baseline is the old
// one with the deltas applied, and nothing stamped before a cut-off stays
// pending.
TEST_F(SampleAccumulatorTest, SeededBaselineProperty) {
  std::mt19937 random(20240305);
  newChain();
  std::map<std::string, AnyCodable> model;  // the values in force
  Date now = Date::now();
  int storedRounds = 0;
  for (int round = 0; round < 40; ++round) {
    const int events = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < events; ++i) {
      now = Date{now.timeIntervalSinceReferenceDate + std::uniform_real_distribution<double>(0, 3)(random)};
      clock.set(now);
      FieldsDictionary fields;
      for (int k = 0; k < 4; ++k) {
        const int pick = std::uniform_int_distribution<int>(0, 5)(random);
        if (pick == 0) fields["k" + std::to_string(k)] = AnyCodable();
        if (pick >= 3) fields["k" + std::to_string(k)] = AnyCodable(int64_t{pick % 3}, CodableType::Int);
      }
      accumulator.addContinuousFields(TestFields(), now, std::nullopt);  // an empty event, kept too
      // Feed the map through the field set's path: one key each.
      for (const auto& [key, value] : fields) {
        class One : public SampleFieldsBase {
         public:
          One(std::string k, AnyCodable v) : key(std::move(k)), value(std::move(v)) {}
          FieldsDictionary toDictionary(const std::optional<std::string>&, bool) const override { return {{key, value}}; }

         protected:
          void ownFields(FieldTable&) const override {}

         private:
          std::string key;
          AnyCodable value;
        };
        accumulator.addContinuousFields(One(key, value), now, std::nullopt);
      }
    }
    const ReportingSample before = *accumulator.currentSample();
    now = Date{now.timeIntervalSinceReferenceDate + std::uniform_real_distribution<double>(0.1, 4)(random)};
    clock.set(now);
    accumulator.completeSample(now);
    const ReportingSample& after = *accumulator.currentSample();
    const double cutOff = std::floor(now.timeIntervalSince1970());
    for (const auto& e : accumulator.continuousEventList()) {
      EXPECT_GE(e->truncatedTimestamp().timeIntervalSince1970(), cutOff);
    }
    if (after.sequence == before.sequence) continue;  // nothing stored this round
    ASSERT_EQ(after.sequence, before.sequence + 1);
    ++storedRounds;
    // The stored deltas applied to the old baseline give the new one.
    const auto stored = root.samples();
    const auto it = stored.find(PersistentStorage::sampleFileName(before.startTime));
    ASSERT_NE(it, stored.end());
    std::map<std::string, std::string> expected;
    for (const auto& e : *before.baseline) {
      for (const auto& [k, v] : e->fieldsDictionary) expected[k] = v.encode();
    }
    for (const auto& e : it->second.deltas) {
      for (const auto& [k, v] : e->fieldsDictionary) {
        if (v.isUnit()) {
          expected.erase(k);
        } else {
          expected[k] = v.encode();
        }
      }
    }
    std::map<std::string, std::string> actual;
    for (const auto& e : *after.baseline) {
      for (const auto& [k, v] : e->fieldsDictionary) actual[k] = v.encode();
    }
    EXPECT_EQ(actual, expected) << "round " << round;
    // Every delta value differs from what was in force before it.
    std::map<std::string, std::string> inForce;
    for (const auto& e : *before.baseline) {
      for (const auto& [k, v] : e->fieldsDictionary) inForce[k] = v.encode();
    }
    for (const auto& e : it->second.deltas) {
      for (const auto& [k, v] : e->fieldsDictionary) {
        const auto known = inForce.find(k);
        if (v.isUnit()) {
          EXPECT_NE(known, inForce.end()) << k;
          inForce.erase(k);
        } else {
          EXPECT_TRUE(known == inForce.end() || known->second != v.encode()) << k;
          inForce[k] = v.encode();
        }
      }
    }
  }
  EXPECT_GT(storedRounds, 20);
}

}  // namespace
}  // namespace krv::reporting
