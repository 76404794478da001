#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/packet/packet_trace.h"
#include "net/packet/packet_trace_events.h"
#include "eventlog/event_record.h"
#include "tests/fixtures/packet_builder.h"
#include "eventlog/event_config.h"
#include "tests/fixtures/event_capture.h"

namespace dns_trace_test {

using namespace krv::testing;

const Ip4 kClient = {10, 1, 1, 2};
const Ip4 kServer = {10, 1, 1, 53};
const Bytes kName = dnsWireName("www.example.com");
constexpr uint32_t kLevel = kEvtLevelDebug;
constexpr uint32_t kProxyCaller = 43816;

Bytes udpDns(const Bytes& message, bool fromServer) {
  return fromServer ? ipv4Packet(17, kServer, kClient, udpDatagram(53, 40000, message))
                    : ipv4Packet(17, kClient, kServer, udpDatagram(40000, 53, message));
}

PacketInfo parsed(Bytes& b) {
  PacketInfo info;
  EXPECT_EQ(packetParse(info, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeIp), kStatusSuccess);
  return info;
}

// What a stored argument holds, for comparing whole events at a glance:
// "code:value" with strings as text, numbers in decimal, addresses as
// "ip:port" of their compact records.
std::string show(const CapturedArgument& a) {
  std::string value;
  const std::vector<uint8_t>& p = a.payload;
  switch (a.code) {
    case kEvtArgAnsi:
    case kEvtArgUtf8:
      value = a.text();
      break;
    case kEvtArgDec16:
      value = std::to_string(p.size() >= 2 ? evtLoad16(p.data()) : 0);
      break;
    case kEvtArgAddrRecord4:
      value = std::to_string(p[4]) + "." + std::to_string(p[5]) + "." + std::to_string(p[6]) + "." +
              std::to_string(p[7]) + ":" + std::to_string((p[2] << 8) | p[3]);
      break;
    default:
      value = std::to_string(a.u32());
      break;
  }
  return std::to_string(a.code) + ":" + value;
}

std::vector<std::string> shown(const CapturedEvent& e) {
  std::vector<std::string> out;
  for (const CapturedArgument& a : e.arguments) out.push_back(show(a));
  return out;
}

using Args = std::vector<std::string>;

TEST(DnsTraceTest, TheEventTableIsWellFormed) {
  EXPECT_TRUE(eventTableWellFormed(kPacketTraceEvents));
  EXPECT_TRUE(eventTableInCatalogue(kPacketTraceEvents));
}

TEST(DnsTraceTest, QueryAndItsAnswer) {
  EventCapture events;
  Bytes query = udpDns(concat({dnsHeader(0x0A0B, 0x0100, 1, 0), dnsQuestion(kName, 1)}), false);
  EXPECT_EQ(packetTraceFromRecord(kDnsTraceCategory, kLevel, parsed(query), kProxyCaller, false), kStatusSuccess);
  ASSERT_EQ(events.events().size(), 1u) << events.dump();
  const CapturedEvent q = events.withId(EV_LOG_DNS_QUESTION.id).at(0);
  EXPECT_EQ(q.category, kDnsTraceCategory);
  EXPECT_EQ(q.level, kLevel);
  EXPECT_EQ(shown(q), (Args{"6:43801", "11:2571", "3:Q", "37:www.example.com", "11:1", "3:A", "46:10.1.1.2:40000",
                            "46:10.1.1.53:53", "6:43816"}));

  events.clear();
  Bytes answer = udpDns(concat({dnsHeader(0x0A0B, 0x8180, 1, 2), dnsQuestion(kName, 1),
                                dnsRecord(dnsPointer(12), 1, 300, Bytes{192, 0, 2, 1}),
                                dnsRecord(dnsPointer(12), 1, 300, Bytes{192, 0, 2, 2})}),
                        true);
  EXPECT_EQ(packetTraceFromRecord(kDnsTraceCategory, kLevel, parsed(answer), kProxyCaller, false), kStatusSuccess);
  EXPECT_EQ(events.count(EV_LOG_DNS_QUESTION), 0u);
  const std::vector<CapturedEvent> records = events.withId(EV_LOG_DNS_RR.id);
  ASSERT_EQ(records.size(), 2u) << events.dump();
  EXPECT_EQ(shown(records[0]), (Args{"6:43802", "11:2571", "3:A", "37:www.example.com", "11:1", "3:A", "5:300",
                                     "46:192.0.2.1:0", "46:10.1.1.2:40000", "46:10.1.1.53:53", "6:43816"}));
  EXPECT_EQ(shown(records[1]).at(7), "46:192.0.2.2:0");
}

TEST(DnsTraceTest, ErrorsAndOtherKinds) {
  EventCapture events;
  // NXDOMAIN: the question as an error, with the rcode before the endpoints.
  Bytes nx = udpDns(concat({dnsHeader(7, 0x8183, 1, 0), dnsQuestion(kName, 28)}), true);
  packetTraceFromRecord(kDnsTraceCategory, kLevel, parsed(nx), kProxyCaller, false);
  ASSERT_EQ(events.events().size(), 1u) << events.dump();
  EXPECT_EQ(shown(events.withId(EV_LOG_DNS_ERROR.id).at(0)),
            (Args{"6:43803", "11:7", "3:Q", "37:www.example.com", "11:28", "3:AAAA", "11:3", "46:10.1.1.2:40000",
                  "46:10.1.1.53:53", "6:43816"}));

  // A refusal built locally; caller code 0 stands for the default.
  events.clear();
  Bytes refused = udpDns(concat({dnsHeader(8, 0x8185, 1, 0), dnsQuestion(kName, 1)}), true);
  packetTraceFromRecord(kDnsTraceCategory, kLevel, parsed(refused), 0, true);
  ASSERT_EQ(events.count(EV_LOG_DNS_ERROR), 1u) << events.dump();
  EXPECT_EQ(shown(events.withId(EV_LOG_DNS_ERROR.id).at(0)).front(), "6:43804");
  EXPECT_EQ(shown(events.withId(EV_LOG_DNS_ERROR.id).at(0)).back(), "6:43800");

  // A query response without answers and rcode 0.
  events.clear();
  Bytes empty = udpDns(concat({dnsHeader(9, 0x8180, 1, 0), dnsQuestion(kName, 1)}), true);
  packetTraceFromRecord(kDnsTraceCategory, kLevel, parsed(empty), kProxyCaller, false);
  ASSERT_EQ(events.count(EV_LOG_DNS_ERROR), 1u) << events.dump();
  EXPECT_EQ(shown(events.withId(EV_LOG_DNS_ERROR.id).at(0)).front(), "6:43809");

  // Opcode 2: one event and nothing else.
  events.clear();
  Bytes status = udpDns(concat({dnsHeader(10, 0x9000, 1, 0), dnsQuestion(kName, 1)}), true);
  packetTraceFromRecord(kDnsTraceCategory, kLevel, parsed(status), kProxyCaller, false);
  ASSERT_EQ(events.events().size(), 1u) << events.dump();
  EXPECT_EQ(shown(events.withId(EV_LOG_DNS_OTHER_OPCODE.id).at(0)),
            (Args{"6:43802", "11:10", "11:2", "11:0", "46:10.1.1.2:40000", "46:10.1.1.53:53", "6:43816"}));

  // An HTTPS answer carries its data length.
  events.clear();
  const Bytes data = concat({Bytes{0, 1}, Bytes{0}, Bytes{0, 1, 0, 3, 2, 'h', '2'}});
  Bytes https = udpDns(concat({dnsHeader(11, 0x8180, 1, 1), dnsQuestion(kName, 65), dnsRecord(dnsPointer(12), 65, 60, data)}),
                       true);
  packetTraceFromRecord(kDnsTraceCategory, kLevel, parsed(https), kProxyCaller, false);
  ASSERT_EQ(events.count(EV_LOG_DNS_RR), 1u) << events.dump();
  EXPECT_EQ(shown(events.withId(EV_LOG_DNS_RR.id).at(0)).at(7), "5:" + std::to_string(data.size()));
}

TEST(DnsTraceTest, UpdatesAndParseErrors) {
  EventCapture events;
  const tagSIL_NETADDRESS_GENERIC client = silNetIpv4(htonl(0x0A010102), 5000);
  const tagSIL_NETADDRESS_GENERIC server = silNetIpv4(htonl(0x0A010135), 53);
  const Bytes update = concat({dnsHeader(12, 0x2800, 1, 1, 1), dnsQuestion(dnsWireName("example"), 6),
                               dnsRecord(dnsWireName("a.example"), 255, 0, {}),
                               dnsRecord(dnsWireName("b.example"), 5, 60, dnsWireName("c.example"))});
  EXPECT_EQ(packetTraceRaw(kDnsTraceCategory, kLevel, &client, &server, update.data(),
                           static_cast<uint32_t>(update.size()), kProxyCaller, false),
            kStatusSuccess);
  const std::vector<CapturedEvent> all = events.events();
  ASSERT_EQ(all.size(), 3u) << events.dump();
  EXPECT_EQ(shown(all[0]).at(2), "3:Z");
  EXPECT_EQ(shown(all[0]).front(), "6:43805");
  EXPECT_EQ(shown(all[1]).at(2), "3:P");
  EXPECT_EQ(shown(all[2]).at(2), "3:U");
  EXPECT_EQ(shown(all[2]).at(7), "37:c.example");  // the CNAME target
  EXPECT_EQ(shown(all[2]).at(8), "46:10.1.1.2:5000");

  // A payload too short for a header.
  events.clear();
  const Bytes cut{0x12, 0x34, 0x01};
  EXPECT_EQ(packetTraceRaw(kDnsTraceCategory, kLevel, &client, &server, cut.data(), 3, kProxyCaller, false),
            kStatusCheckFailed);
  ASSERT_EQ(events.events().size(), 1u) << events.dump();
  EXPECT_EQ(shown(events.withId(EV_LOG_DNS_PARSE_ERROR.id).at(0)),
            (Args{"11:0", "46:10.1.1.2:5000", "46:10.1.1.53:53", "6:43816"}));

  // A message that breaks off after its answer: traced as far as it goes.
  events.clear();
  Bytes response = concat({dnsHeader(13, 0x8180, 1, 2), dnsQuestion(kName, 1),
                           dnsRecord(dnsPointer(12), 1, 1, Bytes{1, 2, 3, 4}), Bytes{0xC0}});
  Bytes tcp = ipv4Packet(6, kServer, kClient, tcpSegment(53, 40000, 0x18, concat({Bytes{0, 200}, response})));
  EXPECT_EQ(packetTraceFromRecordWithAddresses(kDnsTraceCategory, kLevel, &client, &server, parsed(tcp), kProxyCaller,
                                               false),
            kStatusSuccess);
  EXPECT_EQ(events.count(EV_LOG_DNS_RR), 1u) << events.dump();
}

TEST(DnsTraceTest, NothingWhenTheLevelIsOff) {
  EventCapture events(kEvtLevelError | kEvtLevelWarning | kEvtLevelInfo);
  const Bytes cut{0x12, 0x34, 0x01};
  EXPECT_EQ(packetTraceRaw(kDnsTraceCategory, kLevel, nullptr, nullptr, cut.data(), 3, kProxyCaller, false),
            kStatusSuccess);
  Bytes query = udpDns(concat({dnsHeader(1, 0x0100, 1, 0), dnsQuestion(kName, 1)}), false);
  DnsPacketInfo info;
  packetInfoParseFrom(info, parsed(query));
  EXPECT_EQ(packetTraceInfo(kDnsTraceCategory, kLevel, info, kProxyCaller, false), kStatusSuccess);
  EXPECT_EQ(events.events().size(), 0u) << events.dump();
}

TEST(DnsTraceTest, CategoryOffStillReturnsTheParseStatus) {
  EventCapture events;
  EventLogConfig config{};
  config.ringSize = kEvtRingSize;
  config.levelMask = 0xFFFFFFFFu;
  for (uint32_t& word : config.categories) word = 0xFFFFFFFFu;
  config.categories[kDnsTraceCategory / 32] &= ~(1u << (kDnsTraceCategory % 32));
  events.setConfig(config);
  const Bytes cut{0x12, 0x34, 0x01};
  EXPECT_EQ(packetTraceRaw(kDnsTraceCategory, kLevel, nullptr, nullptr, cut.data(), 3, kProxyCaller, false),
            kStatusCheckFailed);
  EXPECT_EQ(events.events().size(), 0u) << events.dump();
}

}  // namespace dns_trace_test
