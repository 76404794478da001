// The typed front: compile-time argument checks, template checks, and
// records equal to those of the variadic call.
#include "eventlog/typed_event.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <string>
#include <vector>

#include "eventlog/eventlog_events.h"
#include "base/ip/address.h"
#include "tests/fixtures/event_capture.h"
#include "base/text/secure_string.h"

namespace test_events {

#define KRV_TEST_EVENTS(EVENT)                                                                      \
  EVENT(kAdapterIndex, 171, 5000, "Adapter %2$s has index %1$s", ::krv::evt::Dec, ::krv::evt::Text) \
  EVENT(kNoArguments, 173, 5001, "Nothing to say, 100%% sure")                                     \
  EVENT(kEverything, 173, 5002, "%1$s %2$s %3$s %4$s %5$s %6$s %7$s %8$s %9$s %10$s %11$s %12$s",   \
        ::krv::evt::Hex, ::krv::evt::Dec16, ::krv::evt::U64, ::krv::evt::Bool, ::krv::evt::BitNames,  \
        ::krv::evt::Mac, ::krv::evt::Utf8, ::krv::evt::Wide, ::krv::evt::SockAddress,                 \
        ::krv::evt::DecList, ::krv::evt::Bytes, ::krv::evt::Raw)
KRV_DECLARE_EVENTS(kTestEvents, KRV_TEST_EVENTS)

}  // namespace test_events

namespace {

using krv::testing::EventCapture;
using namespace test_events;

// Whether report() accepts these argument types for the event.
template <class Ev, class... Ts>
concept Reportable = requires(const Ev& e, const Ts&... ts) { krv::evt::report(e, kEvtLevelInfo, ts...); };

using AdapterIndex = decltype(kAdapterIndex);
static_assert(Reportable<AdapterIndex, uint32_t, const char*>);
static_assert(Reportable<AdapterIndex, uint16_t, std::string>);
static_assert(Reportable<AdapterIndex, int, std::string_view>);
static_assert(!Reportable<AdapterIndex, uint32_t>, "too few arguments");
static_assert(!Reportable<AdapterIndex, uint32_t, const char*, int>, "too many arguments");
static_assert(!Reportable<AdapterIndex, const char*, uint32_t>, "arguments swapped");
static_assert(!Reportable<AdapterIndex, uint64_t, const char*>, "a 64-bit value for a 32-bit kind");
static_assert(!Reportable<AdapterIndex, bool, const char*>, "a boolean for a number");
static_assert(!Reportable<AdapterIndex, uint32_t, const char16_t*>, "a wide string for a byte string");
static_assert(!Reportable<AdapterIndex, double, const char*>);
using Everything = decltype(kEverything);
static_assert(!Reportable<Everything, uint32_t, uint16_t, uint64_t, bool, krv::evt::BitSet, std::array<uint8_t, 5>,
                          const char*, const char16_t*, SilSockAddress, std::vector<uint32_t>,
                          std::vector<uint8_t>, const char*>,
              "a MAC address of 5 bytes");
static_assert(!Reportable<Everything, uint32_t, uint16_t, uint64_t, bool, krv::evt::BitSet, std::array<uint8_t, 6>,
                          const char*, const char16_t*, SilAddress, std::vector<uint32_t>, std::vector<uint8_t>,
                          const char*>,
              "an address where a socket address is declared");

TEST(TypedEvent, TemplateCheckFollowsTheSubstitutionRules) {
  struct Case {
    const char* text;
    size_t arity;
    bool fits;
  };
  const Case cases[] = {
      {"plain", 0, true},
      {"100%% done", 0, true},
      {"%1$s and %2$s", 2, true},
      {"%2$s before %1$s", 2, true},
      {"%3$s", 2, false},
      {"%0$s", 2, false},
      {"% lone", 1, false},
      {"trailing %", 1, false},
      {"%1s", 1, false},
      {"%1$d", 1, false},
      {"%1", 1, false},
      {"%47$s", 47, true},
      {"%48$s", 48, false},
      {"%99999999999999999999$s", 3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(krv::evt::templateFits(c.text, c.arity), c.fits) << c.text;
  EXPECT_FALSE(krv::evt::templateFits(nullptr, 0));
}

TEST(TypedEvent, DeclarationTablesListEveryEventOnce) {
  ASSERT_EQ(std::size(kTestEvents), 3u);
  EXPECT_EQ(kTestEvents[0].id, 5000u);
  EXPECT_STREQ(kTestEvents[0].name, "kAdapterIndex");
  EXPECT_EQ(kTestEvents[0].arity, 2u);
  EXPECT_EQ(kTestEvents[0].codes[0], kEvtArgDec);
  EXPECT_EQ(kTestEvents[0].codes[1], kEvtArgAnsi);
  EXPECT_EQ(kTestEvents[1].arity, 0u);
  EXPECT_EQ(kTestEvents[2].codes[8], kEvtArgSockAddress);

  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::evt::kEventLogEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(krv::evt::kEventLogEvents));
  EXPECT_FALSE(krv::testing::eventTableInCatalogue(kTestEvents)) << "not registered: not in the catalogue";
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kTestEvents));
  for (const krv::evt::EventInfo& e : krv::evt::kEventLogEvents) EXPECT_EQ(e.category, kEvtCategoryEventLog) << e.name;

  // What the check catches (templates are also checked when compiled; a
  // hand-made table can still be wrong).
  const uint16_t codes[] = {kEvtArgDec, 0};
  const krv::evt::EventInfo twice[] = {{1, 1, 1, codes, "a", "%1$s"}, {1, 1, 1, codes, "b", "%1$s"}};
  EXPECT_FALSE(krv::testing::eventTableWellFormed(twice));
  const krv::evt::EventInfo unfit[] = {{2, 1, 1, codes, "c", "%2$s"}};
  EXPECT_FALSE(krv::testing::eventTableWellFormed(unfit));
}

TEST(TypedEvent, ReportMatchesTheVariadicCall) {
  EventCapture events;
  SilSockAddress peer{};
  peer.m_address.ipv4.addr_family = kSilFamilyIpv4;
  peer.m_address.ipv4.port = htons(8443);
  peer.m_address.ipv4.addr = htonl(0x0A000001);
  const std::array<uint8_t, 6> mac{1, 2, 3, 4, 5, 6};
  const std::vector<uint32_t> list{3, 4};
  const std::vector<uint8_t> bytes{9, 8, 7};
  krv::evt::report(kEverything, kEvtLevelWarning, 0xABCDu, uint16_t{80}, uint64_t{1} << 40, true,
                   krv::evt::BitSet{700, 5}, mac, "utf8 \xC3\xA9", u"wide", peer, list, bytes, "raw");
  evtReport(173, 5002, kEvtLevelWarning, kEvtArgHex, 0xABCDu, kEvtArgDec16, 80u, kEvtArgU64, uint64_t{1} << 40,
            kEvtArgBool, 1u, kEvtArgBitNames, 700u, 5u, kEvtArgMac, mac.data(), kEvtArgUtf8, "utf8 \xC3\xA9",
            kEvtArgWide, u"wide", kEvtArgSockAddress, &peer, kEvtArgDecList, list.data(), 2u, kEvtArgBytes,
            bytes.data(), 3u, kEvtArgRaw, "raw", kEvtArgEnd);
  const auto all = events.events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].arguments, all[1].arguments);
  EXPECT_EQ(all[0].level, all[1].level);
  EXPECT_EQ(all[0].category, all[1].category);
  EXPECT_EQ(all[0].record.size(), all[1].record.size());
  EXPECT_TRUE(events.reported(kEverything, 0xABCDu, uint16_t{80}, uint64_t{1} << 40, true,
                              krv::evt::BitSet{700, 5}, mac, "utf8 \xC3\xA9", u"wide", &peer, list, bytes, "raw"));
  EXPECT_FALSE(events.reported(kEverything, 0xABCDu, uint16_t{81}, uint64_t{1} << 40, true,
                               krv::evt::BitSet{700, 5}, mac, "utf8 \xC3\xA9", u"wide", &peer, list, bytes, "raw"));
}

TEST(TypedEvent, StringsFromEveryForm) {
  EventCapture events;
  SecureString secure;
  ASSERT_TRUE(secure.assign("secure", 6));
  std::string withNul("ab\0cd", 5);
  krv::evt::report(kAdapterIndex, kEvtLevelInfo, 1u, secure);
  krv::evt::report(kAdapterIndex, kEvtLevelInfo, 2u, withNul);
  krv::evt::report(kAdapterIndex, kEvtLevelInfo, 3u, nullptr);
  krv::evt::report(kAdapterIndex, kEvtLevelInfo, 4u, std::string_view("viewed text").substr(0, 6));
  EXPECT_TRUE(events.reported(kAdapterIndex, 1u, "secure"));
  EXPECT_TRUE(events.reported(kAdapterIndex, 2u, "ab")) << "cut at the embedded NUL";
  EXPECT_TRUE(events.reported(kAdapterIndex, 3u, "")) << events.dump();
  EXPECT_TRUE(events.reported(kAdapterIndex, 4u, "viewed"));
}

TEST(TypedEvent, FiltersAndCategoriesApply) {
  EventCapture events(kEvtDefaultLevelMask);
  krv::evt::report(kAdapterIndex, kEvtLevelDebug, 1u, "x");
  EXPECT_EQ(events.count(kAdapterIndex), 0u) << "Debug is off";
  krv::evt::report(kAdapterIndex, kEvtLevelForced, 2u, "x");
  ASSERT_EQ(events.count(kAdapterIndex), 1u);
  EXPECT_EQ(events.withId(5000)[0].level, kEvtLevelForcedDebug);

  krv::evt::reportIn(169, kAdapterIndex, kEvtLevelInfo, 3u, "y");
  EXPECT_TRUE(events.reportedIn(169, kAdapterIndex, 3u, "y"));
  EXPECT_FALSE(events.reported(kAdapterIndex, 3u, "y")) << "not in the declared category";
  krv::evt::reportIn(240, kAdapterIndex, kEvtLevelInfo, 4u, "z");
  EXPECT_TRUE(events.reported(krv::evt::kBadCategory, 240u, 5000u));
}

TEST(TypedEvent, EncodeFailuresAreReportedLikeTheVariadicCall) {
  EventCapture events;
  SilAddress odd{};
  odd.m_address.head.addr_family = 99;
  krv::evt::report(kEverything, kEvtLevelInfo, 1u, uint16_t{1}, uint64_t{1}, false, krv::evt::BitSet{0, 0},
                   std::array<uint8_t, 6>{}, "", u"", reinterpret_cast<const SilSockAddress*>(&odd),
                   std::vector<uint32_t>{}, std::vector<uint8_t>{}, "");
  EXPECT_TRUE(events.reported(krv::evt::kBadArgument, 5002u, 173u)) << events.dump();
  const std::vector<uint8_t> big(3000, 1);
  krv::evt::report(kEverything, kEvtLevelInfo, 1u, uint16_t{1}, uint64_t{1}, false, krv::evt::BitSet{0, 0},
                   std::array<uint8_t, 6>{}, "", u"", nullptr, std::vector<uint32_t>{}, big, "");
  EXPECT_TRUE(events.reported(krv::evt::kRecordTooLarge, 5002u, 173u)) << events.dump();
  EXPECT_EQ(events.count(kEverything), 0u);
}

}  // namespace
