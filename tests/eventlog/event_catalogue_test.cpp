// The message catalogue and the renderer: resources, substitution rules,
// argument texts of every code, line prefixes, failure lines, echo and the
// conversion of log files.
#include "eventlog/event_catalogue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "eventlog/event_record.h"
#include "platform/bundle/bundle.h"
#include "core/time_functions.h"
#include "eventlog/event_config.h"
#include "base/ip/address.h"
#include "tests/eventlog/test_records.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_bundle.h"

namespace {

namespace platform = krv::platform;

std::vector<uint8_t> encode(uint32_t category, uint32_t eventId, uint32_t level, ...) {
  std::vector<uint8_t> r(kEvtRecordBufferSize, 0);
  va_list ap;
  va_start(ap, level);
  const uint32_t result = evtEncodeRecord(category, eventId, level, ap, r.data(), kEvtRecordBufferSize);
  va_end(ap);
  EXPECT_EQ(result, kEvtEncodeOk);
  r.resize(evtLoad32(r.data()));
  return r;
}

// Each test gets a fresh catalogue over a bundle of its own.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    KRReportEventMac::destroyInstance();
    bundle_.writeStrings("EventCategories.plist", {{"20001", "EventLog"}, {"20169", "Auth"}, {"20171", "Net"}});
    bundle_.writeStrings("MessageStringArgs.plist",
                         {{"43751", "(none)"}, {"43752", "yes"}, {"43753", "no"}, {"700", "t700"},
                          {"701", "t701"}, {"702", "t702"}, {"20169", "overridden later"}});
    bundle_.writeStrings("Messages.plist", {{"5000", "Adapter %2$s has index %1$s"}, {"5001", "100%% done"},
                                            {"5002", "% done"}, {"5003", "%3$s"}, {"5004", "line\nbreak\there"},
                                            {"5005", "%1$s"}, {"5006", "%1$s|%2$s"}, {"5007", "%2 and %1$s"}, {"5008", "<%1$s>"}});
  }
  void TearDown() override { KRReportEventMac::destroyInstance(); }

  std::string render(const std::vector<uint8_t>& record, uint32_t flags = 0) {
    char out[4136];
    const int32_t n = evtFormatRecord(record.data(), out, sizeof out, flags);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(out, static_cast<size_t>(n));
  }
  // The text of a single argument, rendered through the template "<%1$s>".
  std::string one(std::vector<uint8_t> record) {
    evtStore32(record.data() + 24, 5008);
    const std::string line = render(record);
    return line.size() >= 2 && line.front() == '<' && line.back() == '>' ? line.substr(1, line.size() - 2) : line;
  }

  krv::testing::TestBundle bundle_;
};

TEST_F(CatalogueTest, PlaceholdersAreReplacedByArgumentTexts) {
  EXPECT_EQ(render(encode(171, 5000, kEvtLevelInfo, kEvtArgDec, 7u, kEvtArgAnsi, "eth0", kEvtArgEnd)),
            "Adapter eth0 has index 7");
  EXPECT_EQ(render(encode(171, 5001, kEvtLevelInfo, kEvtArgEnd)), "100% done");
  EXPECT_EQ(render(encode(171, 5002, kEvtLevelInfo, kEvtArgDec, 1u, kEvtArgEnd)), "<-4>") << "a lone percent sign";
  EXPECT_EQ(render(encode(171, 5003, kEvtLevelInfo, kEvtArgDec, 1u, kEvtArgDec, 2u, kEvtArgEnd)), "<-4>")
      << "placeholder out of range";
  EXPECT_EQ(render(encode(171, 5007, kEvtLevelInfo, kEvtArgDec, 1u, kEvtArgDec, 2u, kEvtArgEnd)), "%2 and 1")
      << "a number without $s keeps its percent sign";
  EXPECT_EQ(render(encode(171, 4999, kEvtLevelInfo, kEvtArgEnd)), "<-2>") << "no template";
  EXPECT_EQ(one(encode(171, 5005, kEvtLevelInfo, 13u, kEvtArgEnd)), "0") << "code 13: the sequence number";
  EXPECT_EQ(render(encode(171, 5005, kEvtLevelInfo, kEvtArgDec, 7u, kEvtArgEnd)), "<-4>")
      << "a line shorter than two characters";
}

TEST_F(CatalogueTest, SubstitutionEdgeCases) {
  const char* texts[] = {"abc", "defgh"};
  char out[8];
  EXPECT_EQ(evtSubstituteArguments(out, sizeof out, "%1$s-%2$s", 2, texts), 7u);
  EXPECT_STREQ(out, "abc-def") << "the text that does not fit is cut to fill the buffer";
  EXPECT_EQ(evtSubstituteArguments(out, 1, "x", 2, texts), 0u);
  EXPECT_EQ(evtSubstituteArguments(out, sizeof out, nullptr, 2, texts), 0u);
  EXPECT_EQ(evtSubstituteArguments(out, sizeof out, "a%0$s", 2, texts), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(evtSubstituteArguments(out, sizeof out, "end%", 2, texts), 0u);
  EXPECT_EQ(evtSubstituteArguments(out, sizeof out, "%99999999999999999999999$s", 2, texts), 0u);
}

TEST_F(CatalogueTest, ArgumentTextsOfEveryCode) {
  const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const uint8_t hw[17] = {3, 0xAA, 0xBB, 0xCC};
  const uint8_t bytes[] = {0x01, 0xAB};
  const uint32_t words[] = {1, 0xFFFFFFFF};
  const uint16_t halves[] = {5, 65535};
  char fixed[32];
  std::memset(fixed, 'f', sizeof fixed);  // no NUL: 31 characters are shown
  uint32_t ip;
  const uint8_t ipBytes[] = {192, 168, 1, 20};
  std::memcpy(&ip, ipBytes, 4);
  struct Case {
    std::vector<uint8_t> record;
    const char* text;
  };
  const Case cases[] = {
      {encode(1, 5005, 4, kEvtArgIpv4, ip, kEvtArgEnd), "192.168.1.20"},
      {encode(1, 5005, 4, kEvtArgMac, mac, kEvtArgEnd), "00-1A-2B-3C-4D-5E"},
      {encode(1, 5005, 4, kEvtArgUnsigned, 4000000000u, kEvtArgEnd), "4000000000"},
      {encode(1, 5005, 4, kEvtArgStringId, 701u, kEvtArgEnd), "t701"},
      {encode(1, 5005, 4, kEvtArgHex, 0xBEEFu, kEvtArgEnd), "0x0000beef"},
      {encode(1, 5005, 4, kEvtArgBitNames, 700u, 5u, kEvtArgEnd), "t700, t702"},
      {encode(1, 5005, 4, kEvtArgBitNames, 700u, 0u, kEvtArgEnd), "(none)"},
      {encode(1, 5005, 4, kEvtArgDec16, 0x1FFFFu, kEvtArgEnd), "65535"},
      {encode(1, 5005, 4, kEvtArgHex16, 0xABu, kEvtArgEnd), "0x00ab"},
      {encode(1, 5005, 4, kEvtArgErrno, static_cast<uint32_t>(ENOENT), kEvtArgEnd), "No such file or directory"},
      {encode(1, 5005, 4, kEvtArgInt, static_cast<uint32_t>(-5), kEvtArgEnd), "-5"},
      {encode(1, 5005, 4, kEvtArgBytes, bytes, 2u, kEvtArgEnd), "01 ab"},
      {encode(1, 5005, 4, kEvtArgBytes, nullptr, 0u, kEvtArgEnd), "(none)"},
      {encode(1, 5005, 4, kEvtArgHexList, words, 2u, kEvtArgEnd), "00000001 ffffffff"},
      {encode(1, 5005, 4, kEvtArgDecList, words, 2u, kEvtArgEnd), "1 4294967295"},
      {encode(1, 5005, 4, kEvtArgDec16List, halves, 2u, kEvtArgEnd), "5 65535"},
      {encode(1, 5005, 4, kEvtArgDec16List, halves, 0u, kEvtArgEnd), "(none)"},
      {encode(1, 5005, 4, kEvtArgHexShort, 0xABCu, kEvtArgEnd), "0xabc"},
      {encode(1, 5005, 4, kEvtArgBool, 5u, kEvtArgEnd), "yes"},
      {encode(1, 5005, 4, kEvtArgBool, 0u, kEvtArgEnd), "no"},
      {encode(1, 5005, 4, kEvtArgWide, u"gr\u00FC\u00DF", kEvtArgEnd), "gr\xC3\xBC\xC3\x9F"},
      {encode(1, 5005, 4, kEvtArgI64, static_cast<uint64_t>(-7), kEvtArgEnd), "-7"},
      {encode(1, 5005, 4, kEvtArgU64, uint64_t{1} << 63, kEvtArgEnd), "9223372036854775808"},
      {encode(1, 5005, 4, kEvtArgHex64, uint64_t{0xAB}, kEvtArgEnd), "0x00000000000000ab"},
      {encode(1, 5005, 4, kEvtArgUtf8, "h\xC3\xA9", kEvtArgEnd), "h\xC3\xA9"},
      {encode(1, 5005, 4, kEvtArgHwAddress, hw, kEvtArgEnd), "AA-BB-CC"},
      {encode(1, 5005, 4, kEvtArgHidden, 1234u, kEvtArgEnd), "(none)"},
      {encode(1, 5005, 4, kEvtArgFixedText, fixed, kEvtArgEnd), "fffffffffffffffffffffffffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(one(c.record), c.text);
  EXPECT_EQ(one(encode(1, 5005, 4, kEvtArgStringId, 9999u, kEvtArgEnd)), "-3") << "missing string text";
}

TEST_F(CatalogueTest, AddressArgumentsGoThroughTheAddressFormatter) {
  SilSockAddress v4{};
  v4.m_address.ipv4.addr_family = kSilFamilyIpv4;
  v4.m_address.ipv4.port = htons(443);
  v4.m_address.ipv4.addr = htonl(0x0A010203);
  EXPECT_EQ(one(encode(1, 5005, 4, kEvtArgSockAddress, &v4, kEvtArgEnd)), "10.1.2.3:443") << "variant 2";
  SilAddress v6{};
  v6.m_address.ipv6.addr_family = kSilFamilyIpv6;
  v6.m_address.ipv6.addr[0] = 0xFE;
  v6.m_address.ipv6.addr[1] = 0x80;
  v6.m_address.ipv6.addr[15] = 1;
  EXPECT_EQ(one(encode(1, 5005, 4, kEvtArgAddress, &v6, kEvtArgEnd)), "fe80::1") << "variant 1: no port, no prefix";
  const tagSIL_NETADDRESS_GENERIC net = silNetIpv4Prefix(htonl(0xC0A80000), 16);
  EXPECT_EQ(one(encode(1, 5005, 4, kEvtArgNetAddress, &net, kEvtArgEnd)), "192.168.0.0/16");
  EXPECT_EQ(one(encode(1, 5005, 4, kEvtArgAddress, nullptr, kEvtArgEnd)), "") << "an empty address";
  EXPECT_EQ(render(encode(1, 5006, 4, kEvtArgAddress, nullptr, kEvtArgDec, 1u, kEvtArgEnd)), "|1");

  // Codes 41 to 43 are never written by the encoder, but readers accept them.
  std::vector<uint8_t> rec(40 + 4 + 28 + 4, 0);
  evtStore32(rec.data(), static_cast<uint32_t>(rec.size()));
  evtStore32(rec.data() + 24, 5005);
  evtStore32(rec.data() + 32, static_cast<uint32_t>(rec.size() - 40));
  evtStore32(rec.data() + 36, kEvtArgSockAddress);
  std::memcpy(rec.data() + 40, &v4, sizeof v4);
  evtStore32(rec.data() + rec.size() - 4, static_cast<uint32_t>(rec.size()));
  ASSERT_TRUE(evtValidateRecord(rec.data(), static_cast<uint32_t>(rec.size())));
  EXPECT_EQ(one(rec), "10.1.2.3:443");
}

TEST_F(CatalogueTest, LinePrefixPieces) {
  auto rec = encode(169, 5000, kEvtLevelWarning, kEvtArgDec, 7u, kEvtArgAnsi, "eth0", kEvtArgEnd);
  const uint64_t time = kFileTimeUnixEpoch + 1767225600ull * 10000000ull + 1234567;  // 2026-01-01 00:00:00.123
  std::memcpy(rec.data() + 8, &time, 8);
  evtStore32(rec.data() + 16, 0x00020001);  // process 1, thread 2
  EXPECT_EQ(render(rec, kEvtLineFile),
            "Warning\t2026-01-01\t00:00:00.123\t5000\t[0001.0002]\tAuth\tAdapter eth0 has index 7");
  EXPECT_EQ(render(rec, kEvtLineEcho), "2026-01-01 00:00:00.123 Auth Adapter eth0 has index 7")
      << "echo: category and time, tabs as spaces";
  char buf[64];
  EXPECT_EQ(evtFormatLinePrefix(222, 1, 1, 0, 0, 0, buf, sizeof buf, kEvtLineCategory), -1) << "no category name";
  EXPECT_EQ(evtFormatLinePrefix(1, kEvtLevelForcedDebug, 1, 0, 0, 0, buf, sizeof buf, kEvtLineLevel), 6);
  EXPECT_STREQ(buf, "Debug\t");
  EXPECT_EQ(evtFormatLinePrefix(1, kEvtLevelForced, 1, 0, 0, 0, buf, sizeof buf, kEvtLineLevel), 8);
  EXPECT_STREQ(buf, "0x10000\t") << "a level without a level bit shows its value";
  EXPECT_EQ(evtFormatLinePrefix(1, 1, 123456, 0, 0, 0, buf, 6, kEvtLineEventId | kEvtLineLevel), 0)
      << "pieces that do not fit add nothing";
}

TEST_F(CatalogueTest, LineBreaksAreRemoved) {
  EXPECT_EQ(render(encode(171, 5004, 4, kEvtArgEnd)), "linebreak\there");
  EXPECT_EQ(render(encode(171, 5004, 4, kEvtArgEnd), kEvtLineTabsToSpaces), "linebreak here");
  char text[] = "a\r\nb\tc";
  EXPECT_EQ(evtStripLineBreaks(text, 6, 0), 4u);
  EXPECT_STREQ(text, "ab\tc");
}

TEST_F(CatalogueTest, FailureLinesNameTheReason) {
  const auto rec = encode(171, 5002, kEvtLevelInfo, kEvtArgEnd);
  char out[512];
  const int32_t n = evtFormatFailureLine(rec.data(), kEvtRenderSubstituteFailed, out, sizeof out,
                                         kEvtLineCategory | kEvtLineEventId);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(out, "5002\tEventLog\tCould not format message for event 5002, reason: buffer formatting error");
  EXPECT_EQ(evtFormatFailureLine(rec.data(), -9, out, sizeof out, 0), 0) << "an empty prefix gives an empty line";
  EXPECT_LT(evtFormatFailureLine(rec.data(), -1, out, 20, kEvtLineCategory), 0) << "does not fit";
  EXPECT_STREQ(evtRenderReasonText(kEvtRenderPrefixFailed), "source formatting error");
  EXPECT_STREQ(evtRenderReasonText(kEvtRenderNoTemplate), "format string not found");
  EXPECT_STREQ(evtRenderReasonText(kEvtRenderArgumentsFailed), "argument formatting error");
  EXPECT_STREQ(evtRenderReasonText(7), "unknown");
}

TEST_F(CatalogueTest, FortySevenArgumentsAtMost) {
  std::vector<uint8_t> rec(kEvtRecordBufferSize, 0);
  EventRecordWriter w(rec.data(), kEvtRecordBufferSize);
  for (uint32_t i = 1; i <= 50; ++i) w.putU32(kEvtArgDec, i);
  ASSERT_EQ(w.finish(1, 5010, 4), kEvtEncodeOk);
  alignas(8) char area[2087];
  uint32_t count = 0;
  ASSERT_EQ(evtExtractArguments(rec.data(), area, sizeof area, &count), kEvtExtractOk);
  EXPECT_EQ(count, 47u);
  const auto** slots = reinterpret_cast<const char**>(area);
  EXPECT_STREQ(slots[46], "47");
  EXPECT_EQ(slots[47], nullptr);
  evtAddMessageText(5010, "%47$s");
  EXPECT_EQ(render(rec), "47");
  evtAddMessageText(5011, "%48$s");
  evtStore32(rec.data() + 24, 5011);
  EXPECT_EQ(render(rec), "<-4>");
}

TEST_F(CatalogueTest, CatalogueTablesFromResources) {
  char buf[64];
  ASSERT_EQ(evtGetStringText(20169, buf, sizeof buf), kStatusSuccess);
  EXPECT_STREQ(buf, "Auth") << "a later resource replaces an earlier entry";
  EXPECT_EQ(evtGetStringText(55555, buf, sizeof buf), kStatusFail);
  EXPECT_EQ(evtGetMessageText(5000, nullptr, 10), kStatusFail);
  ASSERT_EQ(evtGetMessageText(5001, buf, sizeof buf), kStatusSuccess);  // loads the table
  evtAddMessageText(5000, "replaced?");
  ASSERT_EQ(evtGetMessageText(5000, buf, sizeof buf), kStatusSuccess);
  EXPECT_STREQ(buf, "Adapter %2$s has index %1$s") << "add never replaces";
  ASSERT_EQ(evtGetMessageText(5000, buf, 8), kStatusSuccess);
  EXPECT_STREQ(buf, "Adapter") << "cut to the buffer";

  bundle_.writeStrings("Messages.plist", {{"5000", "new text"}});
  ASSERT_EQ(evtGetMessageText(5000, buf, sizeof buf), kStatusSuccess);
  EXPECT_STREQ(buf, "Adapter %2$s has index %1$s") << "tables are read once";
  evtUnloadCatalogue();
  ASSERT_EQ(evtGetMessageText(5000, buf, sizeof buf), kStatusSuccess);
  EXPECT_STREQ(buf, "new text") << "unload makes the next lookup read the resources again";

  KRReportEventMac::destroyInstance();
  evtAddStringText(1, "only this");
  EXPECT_EQ(evtGetStringText(20169, buf, sizeof buf), kStatusFail) << "a table made by add is not read from resources";
}

struct SinkLog {
  std::vector<std::pair<uint32_t, std::string>> lines;
};
Status collect(void* context, uint32_t level, const char* text) {
  static_cast<SinkLog*>(context)->lines.emplace_back(level, text);
  return kStatusSuccess;
}

TEST_F(CatalogueTest, EchoPassesRenderedLinesToTheSink) {
  SinkLog log;
  KRReportEventMac* c = KRReportEventMac::instance();
  c->echoRecord(encode(169, 5000, kEvtLevelInfo, kEvtArgDec, 7u, kEvtArgAnsi, "eth0", kEvtArgEnd).data());
  EXPECT_TRUE(log.lines.empty()) << "no sink yet";
  evtSetTextSink(collect, &log);
  c->echoRecord(encode(169, 5000, kEvtLevelInfo, kEvtArgDec, 7u, kEvtArgAnsi, "eth0", kEvtArgEnd).data());
  c->echoRecord(encode(169, 5004, kEvtLevelWarning, kEvtArgEnd).data());
  c->echoRecord(encode(169, 5002, kEvtLevelError, kEvtArgEnd).data());
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0].first, kEvtLevelInfo);
  EXPECT_NE(log.lines[0].second.find(" Adapter eth0 has index 7"), std::string::npos) << log.lines[0].second;
  EXPECT_EQ(log.lines[1].second.substr(log.lines[1].second.size() - 14), "linebreak here");
  EXPECT_NE(log.lines[2].second.find("reason: buffer formatting error"), std::string::npos);
  evtSinkPrintf(c, "n=%d", 5);
  EXPECT_EQ(log.lines.back(), (std::pair<uint32_t, std::string>{1, "n=5"}));
}

// --- conversion of log files ---------------------------------------------------------

struct Lines {
  std::vector<std::string> text;
  bool refuse = false;
};
uint32_t writeLine(void* context, const char* text, uint32_t length) {
  auto* l = static_cast<Lines*>(context);
  if (l->refuse) return 0;
  l->text.emplace_back(text, length);
  return length;
}

uint32_t convert(const std::vector<uint8_t>& bytes, Lines* lines) {
  FILE* f = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
  if (bytes.empty()) f = std::tmpfile();
  const uint32_t r = evtConvertLogFile(f, writeLine, lines);
  std::fclose(f);
  return r;
}

TEST_F(CatalogueTest, ConvertingAFileOfRecords) {
  std::vector<uint8_t> file;
  for (const auto& r : {encode(169, 5000, 4, kEvtArgDec, 1u, kEvtArgAnsi, "a", kEvtArgEnd),
                        encode(222, 5001, 4, kEvtArgEnd),  // category without a name: failure line
                        encode(169, 5000, 4, kEvtArgDec, 2u, kEvtArgAnsi, "b", kEvtArgEnd)}) {
    file.insert(file.end(), r.begin(), r.end());
  }
  Lines lines;
  EXPECT_EQ(convert(file, &lines), 0u);
  ASSERT_EQ(lines.text.size(), 3u);
  EXPECT_NE(lines.text[0].find("\tAuth\tAdapter a has index 1"), std::string::npos) << lines.text[0];
  EXPECT_NE(lines.text[1].find("\tEventLog\tCould not format message for event 5001, reason: source formatting error"),
            std::string::npos)
      << lines.text[1];
  EXPECT_NE(lines.text[2].find("Adapter b has index 2"), std::string::npos);

  Lines empty;
  EXPECT_EQ(convert({}, &empty), 0u);
  EXPECT_TRUE(empty.text.empty());

  Lines refused{{}, true};
  EXPECT_EQ(convert(file, &refused), kEvtConvertFailed);
}

TEST_F(CatalogueTest, TruncatedOrDamagedFilesStopAfterTheWholeRecords) {
  const auto a = encode(169, 5000, 4, kEvtArgDec, 1u, kEvtArgAnsi, "a", kEvtArgEnd);
  std::vector<uint8_t> file(a);
  file.insert(file.end(), a.begin(), a.end());
  for (size_t cut : {file.size() - 1, file.size() - 20, a.size() + 2}) {
    Lines lines;
    std::vector<uint8_t> part(file.begin(), file.begin() + static_cast<long>(cut));
    EXPECT_EQ(convert(part, &lines), kEvtConvertFailed) << cut;
    EXPECT_EQ(lines.text.size(), 1u) << cut;
  }
  for (uint32_t badLength : {0u, 39u, 2088u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> damaged(file);
    evtStore32(damaged.data() + a.size(), badLength);
    Lines lines;
    EXPECT_EQ(convert(damaged, &lines), kEvtConvertFailed) << badLength;
    EXPECT_EQ(lines.text.size(), 1u);
  }
  std::vector<uint8_t> damaged(file);
  damaged[a.size() + 36] = 9;  // unknown argument code
  Lines lines;
  EXPECT_EQ(convert(damaged, &lines), kEvtConvertFailed) << "records are validated before rendering";
}

TEST_F(CatalogueTest, CategoryOneWithoutNameSkipsUnrenderableRecords) {
  bundle_.writeStrings("EventCategories.plist", {{"20169", "Auth"}});
  evtUnloadCatalogue();
  std::vector<uint8_t> file = encode(222, 5001, 4, kEvtArgEnd);
  const auto good = encode(169, 5001, 4, kEvtArgEnd);
  file.insert(file.end(), good.begin(), good.end());
  Lines lines;
  EXPECT_EQ(convert(file, &lines), 0u);
  ASSERT_EQ(lines.text.size(), 1u);
  EXPECT_NE(lines.text[0].find("100% done"), std::string::npos);
}

TEST_F(CatalogueTest, OverlongLinesBecomeFailureLines) {
  const std::string s(250, 'x');
  std::string tmpl;
  for (int i = 1; i <= 7; ++i) tmpl += "%" + std::to_string(i) + "$s%" + std::to_string(i) + "$s";
  evtAddMessageText(5020, tmpl.c_str());
  const char* p = s.c_str();
  std::vector<uint8_t> file =
      encode(169, 5020, 4, kEvtArgRaw, p, kEvtArgRaw, p, kEvtArgRaw, p, kEvtArgRaw, p, kEvtArgRaw, p, kEvtArgRaw, p,
             kEvtArgRaw, p, kEvtArgEnd);
  Lines lines;
  EXPECT_EQ(convert(file, &lines), 0u);
  ASSERT_EQ(lines.text.size(), 1u);
  EXPECT_NE(lines.text[0].find("reason: unknown"), std::string::npos) << lines.text[0].substr(0, 200);
}

TEST(ShippedCatalogue, RendersTheEventLogsOwnEvents) {
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(krv::testing::buildResourceDirectory(),
                                                               std::vector<std::string>{"en"}));
  KRReportEventMac::destroyInstance();
  char out[1024];
  auto rec = encode(1, 1000, kEvtLevelInfo, kEvtArgAnsi, "Event Logging", kEvtArgEnd);
  ASSERT_GT(evtFormatRecord(rec.data(), out, sizeof out, kEvtLineCategory | kEvtLineLevel), 0);
  EXPECT_STREQ(out, "Info\tEvent Log\tEvent Logging started");
  rec = encode(1, 14006, kEvtLevelInfo, kEvtArgUnsigned, 12u, kEvtArgEnd);
  ASSERT_GT(evtFormatRecord(rec.data(), out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "12 event records were lost while the event ring was full");
  rec = encode(169, 14006, kEvtLevelInfo, kEvtArgBool, 1u, kEvtArgBool, 0u, kEvtArgBytes, nullptr, 0u, kEvtArgEnd);
  evtAddMessageText(60001, "%1$s/%2$s/%3$s");
  evtStore32(rec.data() + 24, 60001);
  ASSERT_GT(evtFormatRecord(rec.data(), out, sizeof out, kEvtLineCategory), 0);
  EXPECT_STREQ(out, "Authentication\ttrue/false/none");
  for (const EventCategoryDefault& row : kEventCategoryDefaults) {
    char name[128];
    EXPECT_EQ(evtGetStringText(kEvtStringCategoryBase + row.category, name, sizeof name), kStatusSuccess)
        << "category " << row.category << " has a name";
  }
  KRReportEventMac::destroyInstance();
  platform::Bundle::setMain(nullptr);
}

TEST(RenderDecimal16, DigitsWhenTheyFit) {
  char16_t buf[8];
  EXPECT_EQ(evtFormatDecimal16(buf, 7, 12345), 5u);
  EXPECT_EQ(std::u16string(buf), u"12345");
  EXPECT_EQ(evtFormatDecimal16(buf, 4, 12345), 5u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(evtFormatDecimal16(buf, 1, 0), 1u);
  EXPECT_EQ(std::u16string(buf), u"0");
}

// The shipped string table names what events refer to by number: every
// disconnect reason (and the text for unknown ones), every connection state
// and the user authentication methods.
TEST(ShippedCatalogue, NamesEveryDisconnectReasonAndConnectionState) {
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(krv::testing::buildResourceDirectory(),
                                                               std::vector<std::string>{"en"}));
  KRReportEventMac::destroyInstance();
  char out[512];
  std::vector<uint32_t> ids = {68000};
  for (uint32_t reason = 0; reason <= 163; ++reason) {
    if (reason != 77) ids.push_back(34000 + reason);
  }
  for (uint32_t state = 0; state <= 5; ++state) ids.push_back(43870 + state);
  for (uint32_t method : {3300u, 3301u, 3302u, 3303u, 3304u, 3305u, 3306u, 3307u, 3309u, 3310u, 3311u, 3313u}) {
    ids.push_back(method);
  }
  for (uint32_t id : ids) {
    EXPECT_EQ(evtGetStringText(id, out, sizeof out), kStatusSuccess) << id;
  }
  auto rec = encode(173, 10910, kEvtLevelDebug, kEvtArgStringId, 43873u, kEvtArgEnd);
  evtAddMessageText(10910, "state %1$s");
  EXPECT_GT(evtFormatRecord(rec.data(), out, sizeof out, 0), 0) << "a state change event formats";
  KRReportEventMac::destroyInstance();
}

}  // namespace
