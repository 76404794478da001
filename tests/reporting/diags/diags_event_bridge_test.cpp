// The bridge from event records to reporting's entry points, against the
// recording double of the entry points: one table of records and the calls
// they make; the connection state on the main queue; records whose lengths
// contradict each other reach nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reporting/diags/diags_event_record.h"
#include "reporting/diags/manager/diags_event_bridge.h"
#include "reporting/diags/manager/diags_events.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/recording_reporting_entry_points.h"

namespace diags {
namespace {

using krv::testing::RecordingReportingEntryPoints;
using Strings = std::vector<std::string>;

SilAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  SilAddress s{};
  s.m_address.head.addr_family = kSilFamilyIpv4;
  const uint8_t bytes[4] = {a, b, c, d};
  std::memcpy(s.m_address.ipv4.addr_b, bytes, 4);
  return s;
}

SilSockAddress sockIpv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.port = htons(port);
  const uint8_t bytes[4] = {a, b, c, d};
  std::memcpy(s.m_address.ipv4.addr_b, bytes, 4);
  return s;
}

// A flow record: kind, the three texts, fixed values elsewhere.
DiagsEventRecord* flowRecord(uint32_t kind, const char* remoteName, const char16_t* rule, const char16_t* profile) {
  DiagsEventBuilder b(DiagsEventType::Flow, kDiagsFlowEventFixedLength);
  b.addText(remoteName);
  b.addText(rule);
  b.addText(profile);
  DiagsEventRecord* r = b.build();
  auto* f = diagsPayload<FlowEventRecord>(r);
  f->kind = kind;
  f->protocol = 6;
  f->pid = 0x100000007;  // readers take the low 32 bits
  f->bytesSent = 10;
  f->bytesReceived = 20;
  f->intervalMs = 30;
  f->totalSent = 40;
  f->totalReceived = 50;
  f->durationMs = 60;
  f->flowId = 99;
  f->egressIfIndex = 3;
  f->proxyType = 3;  // passed through outside the tunnel
  f->icmpType = 8;
  f->icmpCode = 1;
  f->connectorGroupIndex = 4;
  f->reputation = 70;
  f->categories[0] = 71;
  f->tls = 1;
  f->hostNameGiven = remoteName ? 1 : 0;
  f->local = sockIpv4(10, 77, 0, 5, 40000);
  f->remote = sockIpv4(192, 168, 9, 1, 443);
  return r;
}

const std::string kFlowFields =
    "|7|3|10.77.0.5|40000|192.168.9.1|443|www.corp.test|6|10|20|30|40|50|60|99|1|0|0|1|1|8|1|4|"
    "70,71,0,0,0,0,0,0,0,0,0";

class DiagsEventBridgeTest : public krv::testing::EngineTest {
 protected:
  RecordingReportingEntryPoints reporting_;
  krv::testing::ManualDispatch dispatch_;
};

TEST_F(DiagsEventBridgeTest, RecordsAndTheCallsTheyMake) {
  struct Case {
    const char* name;
    std::function<DiagsEventRecord*()> make;
    Strings calls;
  };
  const std::vector<Case> cases = {
      {"flow kind 0 makes no call", [] { return flowRecord(0, "www.corp.test", u"rule", nullptr); }, {}},
      {"flow kind 4 has an empty event",
       [] { return flowRecord(4, "www.corp.test", u"rule", nullptr); },
       {"reportingAddFlow|" + kFlowFields + "|<null>|<null>"}},
      {"Block passes its rule",
       [] { return flowRecord(3, "www.corp.test", u"Block ads", u"swg"); },
       {"reportingAddFlow|Block" + kFlowFields + "|Block ads|swg"}},
      {"Status passes no rule",
       [] { return flowRecord(1, "www.corp.test", u"Block ads", nullptr); },
       {"reportingAddFlow|Status" + kFlowFields + "|<null>|<null>"}},
      {"identity",
       [] {
         DiagsEventBuilder b(DiagsEventType::Identity, sizeof(DiagsIdentityEvent));
         b.addText("alice");
         DiagsEventRecord* r = b.build();
         diagsPayload<DiagsIdentityEvent>(r)->kind = 4;
         diagsPayload<DiagsIdentityEvent>(r)->device = 1;
         return r;
       },
       {"reportingSetIdentity|alice|1"}},
      {"sleep and wake",
       [] {
         DiagsEventBuilder b(DiagsEventType::SleepState, sizeof(DiagsValueEvent));
         DiagsEventRecord* r = b.build();
         diagsPayload<DiagsValueEvent>(r)->value = 0x101;  // the low byte counts
         return r;
       },
       {"reportingDeviceDidSleep"}},
      {"statistics: field i holds i + 1",
       [] {
         DiagsEventBuilder b(DiagsEventType::SessionStatistics, sizeof(DiagsSessionStatisticsEvent));
         DiagsEventRecord* r = b.build();
         uint8_t* s = diagsPayload<DiagsSessionStatisticsEvent>(r)->statistics;
         const struct {
           size_t offset;
           size_t width;
         } fields[14] = {{96, 8},  {104, 8}, {112, 4}, {128, 4}, {132, 4}, {140, 4}, {120, 8},
                         {144, 8}, {232, 8}, {240, 8}, {256, 8}, {264, 8}, {48, 4},  {16, 4}};
         for (uint64_t i = 0; i < 14; ++i) {
           const uint64_t v = i + 1;
           std::memcpy(s + fields[i].offset, &v, fields[i].width);
         }
         return r;
       },
       {"reportingAddSessionStats|1|2|3|4|5|6|7|8|9|10|11|12|13|14"}},
      {"local address, port cleared",
       [] {
         DiagsEventBuilder b(DiagsEventType::LocalAddress, sizeof(DiagsLocalAddressEvent));
         DiagsEventRecord* r = b.build();
         SilAddress a = ipv4(192, 0, 2, 7);
         a.m_address.ipv4.pad = htons(999);
         diagsPayload<DiagsLocalAddressEvent>(r)->address = a;
         return r;
       },
       {"reportingRoam|192.0.2.7"}},
      {"application seen",
       [] {
         DiagsEventBuilder b(DiagsEventType::ApplicationSeen, sizeof(DiagsApplicationEvent));
         for (const char* t : std::initializer_list<const char*>{"com.x", "X", "/usr/bin/x", nullptr, "1.0"}) b.addText(t);
         DiagsEventRecord* r = b.build();
         diagsPayload<DiagsApplicationEvent>(r)->pid = 42;
         diagsPayload<DiagsApplicationEvent>(r)->imageId[0] = 0xab;
         return r;
       },
       {"reportingAddAppOpenEvent|42|171|com.x|X|/usr/bin/x||1.0"}},
      {"rule set",
       [] {
         DiagsEventBuilder b(DiagsEventType::PolicyRuleset, 12);
         b.addText("Corporate");
         return b.build();
       },
       {"reportingUpdatePolicyRuleset|Corporate"}},
      {"connector group",
       [] {
         DiagsEventBuilder b(DiagsEventType::ConnectorGroup, sizeof(DiagsConnectorGroupEvent));
         b.addText("Lab");
         DiagsEventRecord* r = b.build();
         auto* p = diagsPayload<DiagsConnectorGroupEvent>(r);
         p->index = 9;
         const uint8_t id[16] = {0x29, 0xd3, 0xf7, 0x2c, 0xd3, 0x7f, 0x4b, 0x02,
                                 0x8f, 0xd9, 0xb5, 0x0b, 0x7f, 0xf1, 0xc1, 0x23};
         std::memcpy(p->groupId, id, 16);
         return r;
       },
       {"reportingUpdateConnectorGroup|29d3f72c-d37f-4b02-8fd9-b50b7ff1c123|Lab|9"}},
  };
  for (const Case& c : cases) {
    reporting_.clear();
    DiagsEventRecord* record = c.make();
    ASSERT_NE(record, nullptr) << c.name;
    bridgeDiagsEvent(nullptr, record);
    diagsFreeRecord(record);
    EXPECT_EQ(reporting_.calls(), c.calls) << c.name;
  }
}

TEST_F(DiagsEventBridgeTest, RecordsConsumedWithoutACall) {
  for (uint32_t type : {5u, 7u, 8u, 10u, 11u, 12u, 13u}) {
    DiagsEventBuilder b(static_cast<DiagsEventType>(type), diagsFixedLength(type));
    b.addText("text");
    DiagsEventRecord* r = b.build();
    ASSERT_NE(r, nullptr);
    bridgeDiagsEvent(nullptr, r);
    diagsFreeRecord(r);
    EXPECT_EQ(reporting_.count(), 0u) << "type " << type;
  }
}

TEST_F(DiagsEventBridgeTest, LengthsThatContradictReachNothing) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t fixed;
    uint32_t total;  // written over the built one
  };
  const std::vector<Case> cases = {
      {"a fixed length not of the type", 15, 40, 40},
      {"a total below the fixed length", 9, kDiagsFlowEventFixedLength, 100},
      {"type 17", 17, 12, 12},
  };
  for (const Case& c : cases) {
    DiagsEventBuilder b(static_cast<DiagsEventType>(c.type), c.fixed);
    b.addText("x");
    DiagsEventRecord* r = b.build();
    ASSERT_NE(r, nullptr);
    if (c.type == 9) diagsPayload<FlowEventRecord>(r)->kind = 1;
    diagsEventHeader(r)->totalLength = c.total;
    bridgeDiagsEvent(nullptr, r);
    diagsFreeRecord(r);
    EXPECT_EQ(reporting_.count(), 0u) << c.name;
  }
}

DiagsEventRecord* stateRecord(uint32_t state, uint32_t reason, const SilAddress& address) {
  DiagsEventBuilder b(DiagsEventType::ConnectionStateChange, sizeof(DiagsConnectionStateEvent));
  DiagsEventRecord* r = b.build();
  auto* p = diagsPayload<DiagsConnectionStateEvent>(r);
  p->state = state;
  const uint16_t version[6] = {0, 2, 10, 5, 6, 1234};
  std::memcpy(p->serverVersion, version, sizeof version);
  p->disconnectReason = reason;
  p->virtualAddress = address;
  return r;
}

TEST_F(DiagsEventBridgeTest, ConnectionStateOnTheMainQueue) {
  krv::testing::EventCapture events;
  SilAddress vip = ipv4(10, 1, 2, 3);
  vip.m_address.ipv4.pad = htons(80);
  DiagsEventRecord* connected = stateRecord(3, 0, vip);
  bridgeDiagsEvent(nullptr, connected);
  diagsFreeRecord(connected);
  EXPECT_EQ(reporting_.count(), 0u);  // not before the main queue runs
  dispatch_.pump();
  EXPECT_EQ(reporting_.calls(), Strings{"reportingUpdateConnectionState|3|0|10.1.2.3"});
  EXPECT_TRUE(events.reported(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT, "CONNECTED", "10.1.2.3", "5.6.1234 (2.10 / 0)"))
      << events.dump();

  reporting_.clear();
  DiagsEventRecord* down = stateRecord(0, 30328, ipv4(0, 0, 0, 0));
  bridgeDiagsEvent(nullptr, down);
  diagsFreeRecord(down);
  dispatch_.pump();
  EXPECT_EQ(reporting_.calls(), Strings{"reportingUpdateConnectionState|0|30328|0.0.0.0"});
  EXPECT_TRUE(events.reported(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT_DISCONNECTED, 30328u)) << events.dump();

  // An IPv6 address keeps its scope; a family other than 2 or 23 is no text.
  reporting_.clear();
  SilAddress v6{};
  v6.m_address.ipv6.addr_family = kSilFamilyIpv6;
  v6.m_address.ipv6.addr[0] = 0xfe;
  v6.m_address.ipv6.addr[1] = 0x80;
  v6.m_address.ipv6.addr[15] = 1;
  v6.m_address.ipv6.scope_id = 4;
  SilAddress other = ipv4(1, 2, 3, 4);
  other.m_address.head.addr_family = 99;
  for (const SilAddress& a : {v6, other}) {
    DiagsEventRecord* r = stateRecord(6, 0, a);
    bridgeDiagsEvent(nullptr, r);
    diagsFreeRecord(r);
  }
  dispatch_.pump();
  EXPECT_EQ(reporting_.calls(),
            (Strings{"reportingUpdateConnectionState|6|0|fe80::1%4", "reportingUpdateConnectionState|6|0|"}));
}

TEST(DiagsEventBridgeEventsTest, TableIsWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kDiagsEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kDiagsEvents));
}

}  // namespace
}  // namespace diags
