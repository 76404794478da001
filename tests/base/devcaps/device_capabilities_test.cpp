#include "base/devcaps/device_capabilities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a record stream.
class Stream {
 public:
  Stream& raw(uint16_t type, const Bytes& value) { return header(type, value.size()).append(value); }
  Stream& number(uint16_t type, uint32_t v) { return raw(type, le32(v)); }
  Stream& text(uint16_t type, const std::u16string& s, bool terminate = true) {
    Bytes v;
    for (char16_t u : s) append16(v, u);
    if (terminate) append16(v, 0);
    return raw(type, v);
  }
  Stream& time(uint16_t type, int64_t seconds) {
    Bytes v = le32(static_cast<uint32_t>(seconds));
    const Bytes high = le32(static_cast<uint32_t>(static_cast<uint64_t>(seconds) >> 32));
    v.insert(v.end(), high.begin(), high.end());
    return raw(type, v);
  }
  Stream& numbers(uint16_t type, std::initializer_list<uint32_t> values) {
    Bytes v;
    for (uint32_t x : values) {
      const Bytes b = le32(x);
      v.insert(v.end(), b.begin(), b.end());
    }
    return raw(type, v);
  }
  Stream& trailing(const Bytes& b) { return append(b); }
  const Bytes& bytes() const { return bytes_; }
  std::string json() const { return buildDeviceCapabilitiesJson(bytes_.data(), bytes_.size()); }

 private:
  static Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
  }
  static void append16(Bytes& b, uint16_t u) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  Stream& header(uint16_t type, size_t length) {
    append16(bytes_, type);
    append16(bytes_, static_cast<uint16_t>(length));
    return *this;
  }
  Stream& append(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Bytes bytes_;
};

// Local time is UTC for these tests.
class DeviceCapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

std::string golden(const std::string& name) {
  std::ifstream in(std::string(KRV_DEVCAPS_GOLDEN_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST_F(DeviceCapabilitiesTest, EveryRecordTypeMatchesTheGoldenDocument) {
  Stream s;
  s.numbers(1, {2, 14, 5, 22794, 9, 8664})
      .text(2, u"Sonoma")
      .number(3, 1)
      .numbers(4, {1, 8, 87, 12000, 4294967295u})
      .text(5, u"Jane\u2019s laptop")
      .raw(5, {})  // an empty record produces nothing, also not over the one before
      .text(6, u"jane-mbp")
      .numbers(7, {14, 5, 22794})
      .raw(8, {0x00, 0x1A, 0xFF})
      .text(9, u"first")
      .text(9, u"Office \"Wi-Fi\"")
      .raw(10, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC})
      .raw(11, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C})
      .number(12, 1)
      .text(13, u"ignored")
      .raw(14, {3, 0, 0, 0, 9, 9, 9, 9})  // a longer number: its first four bytes
      .text(15, u"compliant")
      .number(16, 0)
      .time(17, 1700000000)
      .text(18, u"203.0.113.7")
      .text(19, u"en0", false)  // no terminator: ends with the record
      .number(20, 1000000000)
      .text(21, u"")
      .text(22, u"macOS")
      .number(23, 1)
      .number(24, 2)
      .number(25, 4)
      .number(26, 5)
      .text(27, u"Default policy")
      .text(28, u"NAC\tset")
      .number(29, 1)
      .text(30, u"jane-host")
      .number(31, 6)
      .number(32, 7)
      .number(257, 1)
      .number(258, 2)
      .number(259, 3)
      .number(260, 1)
      .number(261, 1)
      .number(262, 0)
      .text(263, u"Shield")
      .text(264, u"10.2")
      .text(265, u"Acme")
      .text(266, u"E1")
      .text(267, u"defs.example.com")
      .text(268, u"2024.06.01")
      .time(269, 1717200000)
      .time(270, 0)
      .time(271, 1893456000)
      .text(272, u"none")
      .number(273, 1)
      .time(274, 1717286400)
      .number(385, 1)
      .number(386, 1)
      .text(387, u"Acme")
      .text(388, u"Wall")
      .text(389, u"3.1")
      .number(390, 1)
      .text(511, u"4.2.0")
      .text(513, u"/etc/hosts")
      .raw(769, {0x01, 0x02})
      .raw(1025, {0xDE, 0xAD, 0xBE, 0xEF})
      .text(2050, u"KB123")
      .number(32769, 0xFFFFFFFFu)
      .trailing({0x01, 0x00, 0x04});  // 1 to 3 trailing bytes are ignored
  EXPECT_EQ(s.json(), golden("device_capabilities.json"));
}

TEST_F(DeviceCapabilitiesTest, EmptyAndTinyStreams) {
  const std::string bare = R"({"_type":"devcaps"})";
  const uint8_t bytes[3] = {9, 0, 4};
  for (size_t n = 0; n <= 3; ++n) EXPECT_EQ(buildDeviceCapabilitiesJson(bytes, n), bare) << n;
  EXPECT_EQ(buildDeviceCapabilitiesJson(nullptr, 10), bare);
  for (uint16_t type : {1, 3, 9, 17, 12, 13, 29, 259, 33, 256, 65535}) {
    EXPECT_EQ(Stream().raw(type, {}).json(), bare) << type;
  }
}

TEST_F(DeviceCapabilitiesTest, IgnoredTypes) {
  const std::string bare = R"({"_type":"devcaps"})";
  for (uint16_t type : {12, 13, 29, 33, 256, 259, 275, 384, 391, 512, 514, 770, 2049, 32768, 32770}) {
    EXPECT_EQ(Stream().number(type, 5).text(type, u"x").json(), bare) << type;
  }
}

TEST_F(DeviceCapabilitiesTest, ValueKinds) {
  struct Case {
    const char* name;
    Stream stream;
    std::string json;
  };
  std::vector<Case> cases;
  cases.push_back({"version 14.05", Stream().numbers(7, {14, 5, 22794}), R"("krVersion":"14.05.22794")"});
  cases.push_back({"version 14.56", Stream().numbers(7, {14, 56, 22794}), R"("krVersion":"14.56.22794")"});
  cases.push_back({"version 14.123", Stream().numbers(7, {14, 123, 1}), R"("krVersion":"14.123.1")"});
  cases.push_back({"largest number", Stream().number(20, 0xFFFFFFFFu), R"("interfaceSpeed":4294967295)"});
  cases.push_back({"bytes", Stream().raw(8, {0x00, 0x1A, 0xFF}), R"("dhcpReqInfo":"00 1a ff")"});
  cases.push_back({"text NUL first", Stream().text(6, u""), R"("machineName":"")"});
  cases.push_back({"text stops at NUL", Stream().text(6, u"ab\0cd", false), R"("machineName":"ab")"});
  cases.push_back({"odd text byte", Stream().raw(6, {'a', 0, 'b'}), R"("machineName":"a")"});
  cases.push_back({"later wins", Stream().text(9, u"one").text(9, u"two"), R"("ssid":"two")"});
  cases.push_back({"escaping", Stream().text(9, u"a\"b\\c\n"), R"("ssid":"a\"b\\c\n")"});
  cases.push_back({"surrogate pair", Stream().text(9, u"\U0001F600"), "\"ssid\":\"\xF0\x9F\x98\x80\""});
  cases.push_back({"unpaired high surrogate", Stream().text(9, std::u16string(1, char16_t(0xD83D))),
                   R"("ssid":"")"});
  cases.push_back({"negative time", Stream().time(17, -86400), R"("pollTime":"12-31-1969 00:00:00")"});
  for (const Case& c : cases) {
    EXPECT_EQ(c.stream.json(), R"({"_type":"devcaps",)" + c.json + "}") << c.name;
  }
}

// A lone low surrogate is refused by the converter or converts to bytes that
// are not UTF-8; either way the document stays valid UTF-8.
TEST_F(DeviceCapabilitiesTest, DocumentIsAlwaysValidUtf8) {
  const std::string json = Stream().text(9, std::u16string(1, char16_t(0xDE00))).text(6, u"ok").json();
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(json));
  const std::string ssid = doc["ssid"].get<std::string>();
  EXPECT_TRUE(ssid.empty() || ssid == "\xEF\xBF\xBD") << json;
  EXPECT_EQ(doc["machineName"], "ok");
}

TEST_F(DeviceCapabilitiesTest, ShortAndOverrunningRecordsAreSkipped) {
  const std::string bare = R"({"_type":"devcaps"})";
  struct Case {
    const char* name;
    Stream stream;
  };
  std::vector<Case> cases;
  cases.push_back({"number of 3 bytes", Stream().raw(3, {1, 0, 0})});
  cases.push_back({"time of 7 bytes", Stream().raw(17, {1, 0, 0, 0, 0, 0, 0})});
  cases.push_back({"version of 8 bytes", Stream().numbers(7, {14, 5})});
  cases.push_back({"OS record of 20 bytes", Stream().numbers(1, {1, 2, 3, 4, 5})});
  cases.push_back({"power record of 16 bytes", Stream().numbers(4, {1, 2, 3, 4})});
  for (const Case& c : cases) EXPECT_EQ(c.stream.json(), bare) << c.name;

  // A record running past the stream's end is not read; those before it are.
  Stream s;
  s.number(3, 7).number(14, 2);
  Bytes cut = s.bytes();
  cut.pop_back();
  EXPECT_EQ(buildDeviceCapabilitiesJson(cut.data(), cut.size()), R"({"_type":"devcaps","dockInfo":7})");
  // A record claiming more than remains ends the walk.
  const Bytes overrun = {6, 0, 0xFF, 0xFF, 'a', 0};
  EXPECT_EQ(buildDeviceCapabilitiesJson(overrun.data(), overrun.size()), bare);
}

TEST_F(DeviceCapabilitiesTest, KeysInByteOrder) {
  const std::string json = Stream().raw(10, {1}).numbers(4, {1, 2, 3, 4, 5}).text(2, u"x").numbers(1, {1, 2, 3, 4, 5, 6}).json();
  EXPECT_LT(json.find("\"aCLineStatus\""), json.find("\"apMac\""));
  EXPECT_LT(json.find("\"oSBuild\""), json.find("\"osAdditional\""));
  EXPECT_EQ(json.find("\"_type\""), 1u);
}

TEST(DeviceCapabilitiesFormat, BytesHexAndLocalTime) {
  const uint8_t bytes[] = {0x00, 0x1A, 0xFF};
  EXPECT_EQ(formatBytesHex(bytes, 3), "00 1a ff");
  EXPECT_EQ(formatBytesHex(bytes, 1), "00");
  EXPECT_EQ(formatBytesHex(bytes, 0), "");
  EXPECT_EQ(formatBytesHex(nullptr, 3), "");
}

TEST_F(DeviceCapabilitiesTest, LocalTime) {
  EXPECT_EQ(formatLocalTime(0), "01-01-1970 00:00:00");
  EXPECT_EQ(formatLocalTime(1700000000), "11-14-2023 22:13:20");
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(formatLocalTime(0), "01-01-1970 01:00:00");
}

}  // namespace
