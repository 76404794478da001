#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "util/dump/dump_printers.h"
#include "extension/dump/engine/stat_printers.h"
#include "util/dump/dump_printf.h"

namespace dump_printers_test {

bool collect(const char* text, void* context) {
  static_cast<std::string*>(context)->append(text);
  return true;
}

// Runs the printer and returns what it wrote.
template <class F>
std::string capture(F&& print) {
  std::string out;
  print(collect, &out);
  return out;
}

// Sets TZ for the scope of one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(DumpPrintfTest, LinesUpTo1023CharactersAreWrittenLongerOnesDroppedWhole) {
  struct Case {
    size_t length;
    int result;
  } cases[] = {{0, 1}, {1, 1}, {1023, 1}, {1024, 0}, {5000, 0}};
  for (const Case& c : cases) {
    std::string out;
    const std::string text(c.length, 'x');
    EXPECT_EQ(dumpPrintf(collect, &out, "%s", text.c_str()), c.result) << c.length;
    EXPECT_EQ(out, c.result ? text : "") << c.length;
  }
}

TEST(DumpPrintfTest, TextIsNeverAFormat) {
  EXPECT_EQ(capture([](DumpTextWriter w, void* c) { dumpWriteText(w, c, "%s%n%%"); }), "%s%n%%");
  EXPECT_EQ(capture([](DumpTextWriter w, void* c) { dumpPrintf(w, c, "a=%s", "%d"); }), "a=%d");
}

TEST(DumpPrintfTest, HexBytesAndIdentifiers) {
  const uint8_t three[] = {0x0A, 0x1B, 0x2C};
  const uint8_t ff[] = {0xFF};
  uint8_t id[16];
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i * 17);
  struct Case {
    const uint8_t* bytes;
    size_t length;
    const char* text;
  } cases[] = {{three, 3, "0a. 1b. 2c. "}, {ff, 1, "ff. "}, {three, 0, " "}, {nullptr, 5, " "}};
  for (const Case& c : cases) {
    EXPECT_EQ(capture([&](DumpTextWriter w, void* x) { dumpHexBytes(w, x, c.bytes, c.length); }), c.text);
  }
  EXPECT_EQ(capture([&](DumpTextWriter w, void* x) { dumpHexId16(w, x, id); }),
            "00.11.22.33.44.55.66.77.88.99.aa.bb.cc.dd.ee.ff.");
}

TEST(DumpPrintfTest, TimestampsCarryTheLocalOffset) {
  struct Case {
    const char* zone;
    uint64_t seconds;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
      {"NST+3:30", 1700000000, "2023-11-14T18:43:20-03:30"},
      {"NPT-5:45", 1700000000, "2023-11-15T03:58:20+05:45"},
      {"UTC0", UINT64_MAX, "never"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(capture([&](DumpTextWriter w, void* x) { dumpTimestamp(w, x, c.seconds); }), c.text) << c.zone;
  }
}

TEST(DumpPrintfTest, Utf16TextAndAddresses) {
  const char16_t text[] = u"Gr\u00fc\u00df \U0001F600";
  EXPECT_EQ(capture([&](DumpTextWriter w, void* x) { dumpUtf16Text(w, x, text, dumpUtf16Length(text, 32)); }),
            "Gr\u00fc\u00df \U0001F600");
  SilSockAddress v4{};
  v4.m_address.ipv4.addr_family = kSilFamilyIpv4;
  v4.m_address.ipv4.port = htons(443);
  const uint8_t a[4] = {192, 0, 2, 7};
  std::memcpy(v4.m_address.ipv4.addr_b, a, 4);
  EXPECT_EQ(capture([&](DumpTextWriter w, void* x) { dumpSockAddress(w, x, &v4); }), "192.0.2.7");
  EXPECT_EQ(capture([&](DumpTextWriter w, void* x) { dumpSocketAddress(w, x, &v4); }), "192.0.2.7:443");
  EXPECT_EQ(capture([&](DumpTextWriter w, void* x) { dumpSockAddress(w, x, nullptr); }), "");
  SilSockAddress other{};
  other.m_address.ipv4.addr_family = 7;
  EXPECT_EQ(capture([&](DumpTextWriter w, void* x) { dumpSocketAddress(w, x, &other); }), "");
  EXPECT_EQ(capture([&](DumpTextWriter w, void* x) { dumpIpPrefix(w, x, silNetIpv4Prefix(htonl(0x0A000000), 8)); }),
            "10.0.0.0/8");
}

TEST(DumpPrintfTest, NameTables) {
  EXPECT_STREQ(vpnModeName(2), "KNOX_PER_APP");
  EXPECT_STREQ(vpnModeName(4), "UNKNOWN");
  EXPECT_STREQ(pidProviderStateName(5), "PIDP_STATE_DEAD");
  EXPECT_STREQ(pidProviderStateName(6), "UNKNOWN");
  EXPECT_EQ(deviceStateName(3), "DS_CONNECTED");
  EXPECT_EQ(deviceStateName(9), "Unknown (9)");
  // Each call has its own text.
  const std::string a = deviceStateName(9), b = deviceStateName(4000000000u);
  EXPECT_EQ(a, "Unknown (9)");
  EXPECT_EQ(b, "Unknown (4000000000)");
}

// --- device-information attributes ------------------------------------------------------------

void attribute(std::vector<uint8_t>& out, uint16_t id, const std::vector<uint8_t>& value) {
  const uint16_t length = static_cast<uint16_t>(value.size());
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&id), reinterpret_cast<const uint8_t*>(&id) + 2);
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 2);
  out.insert(out.end(), value.begin(), value.end());
}

std::vector<uint8_t> wide(std::u16string_view text, bool terminate = true) {
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(text.data()),
                           reinterpret_cast<const uint8_t*>(text.data() + text.size()));
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

std::vector<uint8_t> le(uint64_t value, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::memcpy(out.data(), &value, bytes);
  return out;
}

TEST(DeviceCapabilitiesTest, TableHasTheKnownAttributes) {
  EXPECT_EQ(devCapsAttributeCount(), 62u);
  ASSERT_NE(devCapsAttribute(32769), nullptr);
  EXPECT_STREQ(devCapsAttribute(32769)->name, "SERIAL_NUMBER");
  EXPECT_EQ(devCapsAttribute(11), nullptr);
}

TEST(DeviceCapabilitiesTest, EveryKindAndTheShortValues) {
  ScopedTimeZone zone("UTC0");
  std::vector<uint8_t> list;
  attribute(list, 6, wide(u"host-1"));                 // kind 0
  attribute(list, 3, le(0xBEEF, 4));                   // kind 1
  attribute(list, 10, {0x00, 0x1B, 0xFF});             // kind 2
  attribute(list, 262, {1, 0});                        // kind 3, too short
  attribute(list, 273, le(1, 4));                      // kind 3
  attribute(list, 11, {1, 2, 3});                      // not in the table
  std::vector<uint8_t> pair = wide(u"key");
  const std::vector<uint8_t> value = wide(u"value");
  pair.insert(pair.end(), value.begin(), value.end());
  attribute(list, 769, pair);                          // kind 4
  attribute(list, 269, le(86400, 8));                  // kind 5
  attribute(list, 270, le(86400, 4));                  // kind 5, not 8 bytes
  attribute(list, 5, {0});                             // kind 0, one byte
  const std::string out =
      capture([&](DumpTextWriter w, void* c) { dumpDeviceCapabilities(w, c, list.data(), list.size()); });
  EXPECT_EQ(out,
            "devcaps->MACHINE_NAME: host-1\r\n"
            "devcaps->DOCK_INFO: 0x0000beef\r\n"
            "devcaps->AP_MAC: 00. 1b. ff. \r\n"
            "devcaps->AV_EXPIRED: \r\n"
            "devcaps->AV_INSTALLED: TRUE\r\n"
            "devcaps->EXTERNAL_TRIGGER: key = value\r\n"
            "devcaps->AV_VIRUS_DEF_DATE: 1970-01-02T00:00:00+00:00\r\n"
            "devcaps->AV_LAST_SCAN: \r\n"
            "devcaps->FRIENDLY_NAME: \r\n");
}

TEST(DeviceCapabilitiesTest, BuffersTooShortOrCutWriteNoMoreThanTheyHold) {
  const uint8_t three[] = {6, 0, 0};
  EXPECT_EQ(capture([&](DumpTextWriter w, void* c) { dumpDeviceCapabilities(w, c, three, 3); }), "");
  // The second attribute claims 200 bytes where 2 remain: the walk ends there.
  std::vector<uint8_t> list;
  attribute(list, 273, le(0, 4));
  attribute(list, 6, wide(u"abcdefghijklmnopqrstuvwxyz"));
  list.resize(list.size() - 40);
  const uint16_t claimed = 200;
  std::memcpy(list.data() + 10, &claimed, 2);
  EXPECT_EQ(capture([&](DumpTextWriter w, void* c) { dumpDeviceCapabilities(w, c, list.data(), list.size()); }),
            "devcaps->AV_INSTALLED: FALSE\r\n");
}

// --- failover list ------------------------------------------------------------------------------

DumpFailoverRecord failover(const char* pid, uint8_t lastOctet, uint32_t zone = 0, const char* dns = "") {
  DumpFailoverRecord r{};
  std::strncpy(r.pid, pid, sizeof r.pid);
  r.zone = zone;
  r.address.m_address.ipv4.addr_family = kSilFamilyIpv4;
  r.address.m_address.ipv4.port = htons(500);
  const uint8_t a[4] = {198, 51, 100, lastOctet};
  std::memcpy(r.address.m_address.ipv4.addr_b, a, 4);
  std::strncpy(r.dnsName, dns, sizeof r.dnsName);
  return r;
}

TEST(FailoverListTest, RecordsOfOneServerShareABlock) {
  DumpFailoverRecord records[] = {failover("pid-a", 1, 3, "gw.example"), failover("pid-a", 2),
                                  failover("pid-b", 3)};
  records[0].isFailover = 1;
  records[2].isLoadBalancer = 1;
  EXPECT_EQ(capture([&](DumpTextWriter w, void* c) { dumpFailoverList(w, c, records, 3); }),
            "Qor->failover->pid: pid-a\r\n"
            "Qor->failover->Zone: 3\r\n"
            "Qor->failover->isFailover: 1\r\n"
            "Qor->failover->dnsName: gw.example\r\n"
            "Qor->failover->addressList: 198.51.100.1:500;198.51.100.2:500\r\n"
            "Qor->failover->pid: pid-b\r\n"
            "Qor->failover->isLoadBalancer: 1\r\n"
            "Qor->failover->addressList: 198.51.100.3:500\r\n");
  EXPECT_EQ(capture([&](DumpTextWriter w, void* c) { dumpFailoverList(w, c, records, 0); }), "\r\n");
}

TEST(FailoverListTest, AFullIdentifierIsCutAtItsField) {
  DumpFailoverRecord r = failover("", 9);
  std::memset(r.pid, 'p', sizeof r.pid);
  std::memset(r.dnsName, 'd', sizeof r.dnsName);
  const std::string out = capture([&](DumpTextWriter w, void* c) { dumpFailoverList(w, c, &r, 1); });
  EXPECT_NE(out.find("Qor->failover->pid: " + std::string(32, 'p') + "\r\n"), std::string::npos);
  EXPECT_NE(out.find("Qor->failover->dnsName: " + std::string(256, 'd') + "\r\n"), std::string::npos);
}

// --- statistics -------------------------------------------------------------------------------

TEST(StatisticsPrintersTest, FragmentTableCounters) {
  IpFragmentCounters s{10, 1000, 6, 600, 3, 300, 2, 200, 5, 500};
  EXPECT_EQ(capture([&](DumpTextWriter w, void* c) { statPrintIpFragmentCounters(w, c, s); }),
            "discarded             = 2\n"
            "discarded bytes       = 200\n"
            "completed             = 6\n"
            "completed bytes       = 600\n"
            "timed out             = 3\n"
            "timed out bytes       = 300\n"
            "outstanding           = 1\n"
            "outstanding bytes     = 100\n"
            "max outstanding       = 5\n"
            "max outstanding bytes = 500\n");
}

TEST(StatisticsPrintersTest, PacketBridgeVisitsSixWorkTypes) {
  const std::string out = capture([](DumpTextWriter w, void* c) { statPrintQzPacketBridgeStatistics(w, c); });
  const char* const names[] = {"SetVnic\n", "ReceivePacket\n", "WritePacket\n", "ReadPacket\n",
                               "StartPacketProcessing\n", "StopPacketProcessing\n"};
  size_t at = 0;
  for (const char* name : names) {
    at = out.find(name, at);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(out.compare(at + std::strlen(name), 35, "    discarded             = 0\n    p"), 0);
  }
  EXPECT_EQ(out.find("Invalid"), std::string::npos);
  EXPECT_NE(out.find("    max bytes outstanding = 0\n"), std::string::npos);
}

}  // namespace dump_printers_test
