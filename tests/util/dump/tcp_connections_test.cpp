#include "util/dump/tcp_connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

#include <cstring>
#include <string>
#include <vector>

namespace tcp_connections_test {

bool collect(const char* text, void* context) {
  static_cast<std::string*>(context)->append(text);
  return true;
}

void message(std::vector<uint8_t>& out, uint16_t type, uint16_t flags, const void* body, size_t length) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(length));
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  const size_t at = out.size();
  out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
  std::memcpy(out.data() + at, &h, sizeof h);
  if (length) std::memcpy(out.data() + at + NLMSG_HDRLEN, body, length);
}

inet_diag_msg socketV4(uint8_t state, uint16_t localPort, uint16_t remotePort, uint32_t rq, uint32_t wq) {
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  m.idiag_state = state;
  m.id.idiag_sport = htons(localPort);
  m.id.idiag_dport = htons(remotePort);
  m.id.idiag_src[0] = htonl(0x7F000001);
  m.id.idiag_dst[0] = remotePort ? htonl(0xC0000207) : 0;
  m.idiag_rqueue = rq;
  m.idiag_wqueue = wq;
  return m;
}

TEST(TcpConnectionListTest, AnswerMessagesBecomeRecords) {
  std::vector<uint8_t> answer;
  const inet_diag_msg listening = socketV4(TCP_LISTEN, 8080, 0, 128, 4096);
  const inet_diag_msg established = socketV4(TCP_ESTABLISHED, 8080, 51000, 5, 7);
  inet_diag_msg v6{};
  v6.idiag_family = AF_INET6;
  v6.idiag_state = 12;  // a request socket
  v6.id.idiag_sport = htons(443);
  reinterpret_cast<uint8_t*>(v6.id.idiag_src)[15] = 1;
  v6.id.idiag_if = 3;
  message(answer, SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, &listening, sizeof listening);
  message(answer, SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, &established, sizeof established);
  message(answer, SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, &v6, sizeof v6);
  const int done = 0;
  message(answer, NLMSG_DONE, NLM_F_MULTI, &done, sizeof done);
  std::vector<TcpConnectionRecord> records;
  bool finished = false, interrupted = false;
  EXPECT_EQ(tcpParseInetDiagAnswer(answer.data(), answer.size(), &records, &finished, &interrupted), kStatusSuccess);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(interrupted);
  ASSERT_EQ(records.size(), 3u);
  // A listener's queues count its backlog: shown as 0.
  EXPECT_EQ(records[0].receiveQueue, 0u);
  EXPECT_EQ(records[0].sendQueue, 0u);
  EXPECT_EQ(records[1].receiveQueue, 5u);
  EXPECT_EQ(records[1].sendQueue, 7u);
  EXPECT_EQ(records[2].family, kSilFamilyIpv6);
  EXPECT_EQ(records[2].local.m_address.ipv6.scope_id, 0u);  // not link-local

  std::string out;
  dumpTcpConnections(collect, &out, TcpConnectionList(records));
  EXPECT_EQ(out,
            "Proto  SendQ RecvQ State        Local Address            Foreign Address         \r\n"
            "[tcp4]     0     0 LISTEN       127.0.0.1:8080           0.0.0.0:0               \r\n"
            "[tcp4]     7     5 ESTABLISHED  127.0.0.1:8080           192.0.2.7:51000         \r\n"
            "[tcp6]     0     0 SYN_RCVD     [::1]:443                [::]:0                  \r\n");
}

TEST(TcpConnectionListTest, StateNames) {
  struct Case {
    uint8_t state;
    const char* name;
  } cases[] = {{TCP_ESTABLISHED, "ESTABLISHED"}, {TCP_SYN_SENT, "SYN_SENT"},   {TCP_SYN_RECV, "SYN_RCVD"},
               {TCP_FIN_WAIT1, "FIN_WAIT_1"},   {TCP_FIN_WAIT2, "FIN_WAIT_2"}, {TCP_TIME_WAIT, "TIME_WAIT"},
               {TCP_CLOSE, "CLOSED"},           {TCP_CLOSE_WAIT, "CLOSE_WAIT"}, {TCP_LAST_ACK, "LAST_ACK"},
               {TCP_LISTEN, "LISTEN"},          {TCP_CLOSING, "CLOSING"},     {12, "SYN_RCVD"},
               {0, "Undefined"},                {200, "Undefined"}};
  for (const Case& c : cases) EXPECT_STREQ(tcpStateName(c.state), c.name) << int(c.state);
}

TEST(TcpConnectionListTest, BadAnswersAreRefused) {
  const inet_diag_msg m = socketV4(TCP_ESTABLISHED, 1, 2, 0, 0);
  std::vector<TcpConnectionRecord> records;
  bool done = false, interrupted = false;
  // Interrupted dumps are marked.
  std::vector<uint8_t> answer;
  message(answer, SOCK_DIAG_BY_FAMILY, NLM_F_MULTI | NLM_F_DUMP_INTR, &m, sizeof m);
  EXPECT_EQ(tcpParseInetDiagAnswer(answer.data(), answer.size(), &records, &done, &interrupted), kStatusSuccess);
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(done);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[3];
  cases[0].what = "an error message";
  const nlmsgerr error{-EPERM, {}};
  message(cases[0].bytes, NLMSG_ERROR, 0, &error, sizeof error);
  cases[1].what = "a socket message too short for its body";
  message(cases[1].bytes, SOCK_DIAG_BY_FAMILY, 0, &m, 20);
  cases[2].what = "a length past the data";
  message(cases[2].bytes, SOCK_DIAG_BY_FAMILY, 0, &m, sizeof m);
  cases[2].bytes.resize(cases[2].bytes.size() - 8);
  for (const Case& c : cases) {
    records.clear();
    EXPECT_EQ(tcpParseInetDiagAnswer(c.bytes.data(), c.bytes.size(), &records, &done, &interrupted), kStatusFail)
        << c.what;
    EXPECT_TRUE(records.empty()) << c.what;
  }
  // A list that could not be read writes nothing, not even the header.
  std::string out;
  dumpTcpConnections(collect, &out, TcpConnectionList({}, false));
  EXPECT_EQ(out, "");
}

}  // namespace tcp_connections_test
