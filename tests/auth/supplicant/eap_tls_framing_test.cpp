// The EAP-TLS framing on its own: request parsing, reassembly limits,
// fragmentation with ACKs, the phase option table and the connection setup
// refusals. A context of its own with a real TLS context; no peer.
#include <gtest/gtest.h>

#include <cstring>

#include "auth/supplicant/eap_tls_common.h"
#include "auth/supplicant/wpa_shim.h"
#include "tests/auth/supplicant/eap_tls_pki.h"

namespace eap_tls_framing_test {

using eap_tls_pki::Bytes;
using eap_tls_pki::DebugLines;

Bytes tlsRequest(uint8_t id, uint8_t flags, const Bytes& data, int length = -1) {
  Bytes typeData = {flags};
  if (length >= 0) {
    const auto n = static_cast<uint32_t>(length);
    typeData.insert(typeData.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  typeData.insert(typeData.end(), data.begin(), data.end());
  const size_t n = 5 + typeData.size();
  Bytes p = {1, id, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 13};
  p.insert(p.end(), typeData.begin(), typeData.end());
  return p;
}

Bytes bytesOf(const wpabuf* b) { return b ? Bytes(wpabuf_head(b), wpabuf_head(b) + wpabuf_len(b)) : Bytes{}; }

class EapTlsFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.tls = tls_init(nullptr);
    ASSERT_NE(context.tls, nullptr);
  }
  void TearDown() override {
    eap_tls_ssl_deinit(&context, &framing);
    tls_deinit(context.tls);
    EXPECT_EQ(tls_engine_users(), 0);
  }
  // A connection without a client key (enough for framing).
  void connect(const std::string& phase1 = "") {
    context.config.phase1 = phase1;
    context.config.cert.privateKey.clear();
    ASSERT_EQ(eap_tls_ssl_init(&context, &framing, &context.config, 13), 0);
  }
  // Parses the request; the TLS data (empty) and whether it was ignored.
  bool parse(const Bytes& request, Bytes* data, uint8_t* flags = nullptr) {
    wpabuf* in = wpabuf_create_copy(request.data(), request.size());
    MethodOutcome outcome{};
    size_t length = 0;
    uint8_t f = 0;
    const uint8_t* pos = eap_tls_process_init(&context, &framing, 13, &outcome, in, &length, &f);
    if (pos && data) *data = Bytes(pos, pos + length);
    wpabuf_release(in);
    if (flags) *flags = f;
    EXPECT_EQ(outcome.ignore != 0, pos == nullptr);
    return pos != nullptr;
  }
  int input(const Bytes& data, wpabuf** out) {
    return eap_tls_process_input(&context, &framing, 13, 0, 9, data.data(), data.size(), out);
  }

  krv::testing::ConfigTestEnv config;
  ShimContext context;
  eap_tls_framing framing;
};

TEST_F(EapTlsFramingTest, AFlightLeavesInFragmentsEachAfterAnAck) {
  connect();
  Bytes flight(3000);
  for (size_t i = 0; i < flight.size(); ++i) flight[i] = static_cast<uint8_t>(i * 7);
  framing.tls_out = wpabuf_create_copy(flight.data(), flight.size());
  struct Expected {
    uint8_t flags;
    size_t dataLength;
  };
  Bytes sent;
  for (const Expected& e : {Expected{0xC0, 1020}, Expected{0x40, 1020}, Expected{0x00, 960}}) {
    wpabuf* out = nullptr;
    ASSERT_EQ(input({}, &out), 0);  // an ACK from the server
    const Bytes r = bytesOf(out);
    wpabuf_release(out);
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(r[5], e.flags);
    const size_t header = 6 + ((e.flags & 0x80) ? 4 : 0);
    if (e.flags & 0x80) {
      EXPECT_EQ((r[6] << 24 | r[7] << 16 | r[8] << 8 | r[9]), 3000);
    }
    EXPECT_EQ(r.size() - header, e.dataLength);
    EXPECT_EQ(r[2] << 8 | r[3], static_cast<int>(r.size()));
    sent.insert(sent.end(), r.begin() + static_cast<long>(header), r.end());
  }
  EXPECT_EQ(sent, flight);
  EXPECT_EQ(framing.tls_out, nullptr);
}

TEST_F(EapTlsFramingTest, DataWhileFragmentsWaitFails) {
  connect();
  DebugLines log;
  const Bytes flight(1500, 1);
  framing.tls_out = wpabuf_create_copy(flight.data(), flight.size());
  wpabuf* out = nullptr;
  ASSERT_EQ(input({}, &out), 0);
  wpabuf_release(out);
  EXPECT_EQ(input({22, 3, 3}, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(log.has("SSL: Received non-ACK when output fragments are waiting to be sent out"));
}

TEST_F(EapTlsFramingTest, ReassemblyUpToSixtyFourKilobytes) {
  connect();
  for (size_t total : {size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(total);
    DebugLines log;
    const Bytes chunk(1000, 0x16);
    size_t sent = 0;
    int last = 1;
    while (sent < total && last == 1) {
      const size_t n = std::min(chunk.size(), total - sent);
      const bool first = sent == 0;
      const bool more = sent + n < total;
      Bytes data;
      ASSERT_TRUE(parse(tlsRequest(1, static_cast<uint8_t>((first ? 0x80 : 0) | (more ? 0x40 : 0)),
                                   Bytes(chunk.begin(), chunk.begin() + static_cast<long>(n)),
                                   first ? static_cast<int>(total) : -1),
                        &data));
      wpabuf* out = nullptr;
      last = input(data, &out);
      wpabuf_release(out);
      sent += n;
    }
    // The whole message went to the engine (which refuses garbage), or the
    // reassembly refused it first.
    EXPECT_EQ(log.has("SSL: Too long TLS fragment (size over 64 kB)"), total > 65536);
    EXPECT_EQ(sent, total > 65536 ? total : total);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(framing.tls_in, nullptr);
  }
}

// A later fragment carrying more than the first announced is refused at
// once: it is not acknowledged, and nothing of the message is kept (a
// server could otherwise make the client take up to 64 KiB).
TEST_F(EapTlsFramingTest, AFragmentBeyondTheAnnouncedLengthIsRefusedAtOnce) {
  connect();
  DebugLines log;
  Bytes data;
  ASSERT_TRUE(parse(tlsRequest(1, 0xC0, Bytes(1000, 0x16), 1500), &data));
  wpabuf* out = nullptr;
  ASSERT_EQ(input(data, &out), 1);  // acknowledged: 500 bytes to come
  wpabuf_release(out);
  out = nullptr;
  ASSERT_TRUE(parse(tlsRequest(2, 0x40, Bytes(501, 0x16)), &data));
  EXPECT_EQ(input(data, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(log.has("SSL: more data than TLS message length indicated"));
  EXPECT_EQ(framing.tls_in, nullptr);
  EXPECT_EQ(framing.tls_in_left, 0u);
}

TEST_F(EapTlsFramingTest, MalformedRequestsAreIgnored) {
  connect();
  DebugLines log;
  Bytes data;
  // No flags octet.
  EXPECT_FALSE(parse({1, 1, 0, 5, 13}, &data));
  EXPECT_TRUE(log.has("SSL: Invalid TLS message: no Flags octet included"));
  // L with fewer than four bytes.
  EXPECT_FALSE(parse({1, 1, 0, 8, 13, 0x80, 0, 0}, &data));
  // An announced length smaller than the fragment.
  EXPECT_FALSE(parse(tlsRequest(1, 0x80, Bytes(10, 1), 4), &data));
  EXPECT_TRUE(log.has("smaller than this fragment"));
  // Another type's request.
  EXPECT_FALSE(parse({1, 1, 0, 6, 25, 0}, &data));
  // A server's ACK carries its flags octet.
  uint8_t flags = 0xFF;
  EXPECT_TRUE(parse({1, 1, 0, 6, 13, 0}, &data, &flags));
  EXPECT_EQ(flags, 0);
  EXPECT_TRUE(data.empty());
}

TEST_F(EapTlsFramingTest, PhaseTwoLimitAndTheLengthOption) {
  context.phase2 = true;
  context.config.phase2 = "tls_disable_tlsv1_3=0";
  ASSERT_EQ(eap_tls_ssl_init(&context, &framing, &context.config, 13), 0);
  EXPECT_EQ(framing.tls_out_limit, 920u);
  EXPECT_FALSE(framing.include_tls_length);
  eap_tls_ssl_deinit(&context, &framing);
  context.phase2 = false;
  connect("include_tls_length=1");
  EXPECT_EQ(framing.tls_out_limit, 1020u);
  EXPECT_TRUE(framing.include_tls_length);
  // A short unfragmented flight still carries L.
  const Bytes flight(100, 2);
  framing.tls_out = wpabuf_create_copy(flight.data(), flight.size());
  wpabuf* out = nullptr;
  ASSERT_EQ(input({}, &out), 0);
  const Bytes r = bytesOf(out);
  wpabuf_release(out);
  EXPECT_EQ(r[5], 0x80);
  EXPECT_EQ(r.size(), 6u + 4 + 100);
}

TEST_F(EapTlsFramingTest, PhaseOptionTable) {
  struct Case {
    const char* options;
    uint32_t flags;
  };
  constexpr uint32_t kDefault = TLS_CONN_DISABLE_TLSv1_3;
  for (const Case& k : {
           Case{"", kDefault},
           Case{"tls_disable_tlsv1_3=0", 0},
           // Both forms present: the "=0" form is applied last, wherever it stands.
           Case{"tls_disable_tlsv1_3=0 tls_disable_tlsv1_3=1", 0},
           Case{"tls_disable_tlsv1_3=1 tls_disable_tlsv1_3=0", 0},
           Case{"tls_disable_tlsv1_0=0", kDefault | TLS_CONN_ENABLE_TLSv1_0},
           Case{"tls_disable_tlsv1_0=1 tls_disable_tlsv1_0=0", kDefault | TLS_CONN_ENABLE_TLSv1_0},
           Case{"tls_disable_tlsv1_1=0", kDefault | TLS_CONN_ENABLE_TLSv1_1},
           Case{"tls_disable_tlsv1_2=1", kDefault | TLS_CONN_DISABLE_TLSv1_2},
           Case{"tls_disable_session_ticket=1", kDefault | TLS_CONN_DISABLE_SESSION_TICKET},
           Case{"tls_allow_md5=1 tls_disable_time_checks=1",
                kDefault | TLS_CONN_ALLOW_SIGN_RSA_MD5 | TLS_CONN_DISABLE_TIME_CHECKS},
           Case{"tls_suiteb=1 tls_suiteb_no_ecdh=1", kDefault | TLS_CONN_SUITEB | TLS_CONN_SUITEB_NO_ECDH},
           Case{"tls_ext_cert_check=1", kDefault | TLS_CONN_EXT_CERT_CHECK},
       }) {
    SCOPED_TRACE(k.options);
    EXPECT_EQ(eap_tls_phase_flags(k.options, kDefault), k.flags);
  }
}

TEST_F(EapTlsFramingTest, SetupRefusals) {
  DebugLines log;
  for (std::string ShimCertBlock::*field :
       {&ShimCertBlock::caCert, &ShimCertBlock::clientCert, &ShimCertBlock::privateKey, &ShimCertBlock::dhFile}) {
    ShimCertBlock saved = context.config.cert;
    context.config.cert.*field = "blob://corp";
    EXPECT_EQ(eap_tls_ssl_init(&context, &framing, &context.config, 13), -1);
    EXPECT_EQ(framing.conn, nullptr);
    context.config.cert = saved;
  }
  EXPECT_TRUE(log.has("eap_tls_check_blob: Named configuration blob 'corp' not found"));
  context.config.cert.privateKey = "pkcs11:object=key";
  EXPECT_EQ(eap_tls_ssl_init(&context, &framing, &context.config, 13), -1);
  EXPECT_TRUE(log.has("TLS: Failed to load private key"));
  EXPECT_EQ(framing.conn, nullptr);
}

TEST_F(EapTlsFramingTest, Phase2MethodsAndTheNak) {
  std::vector<ShimPhase2Type> list;
  context.config.phase2 = "auth=GTC xauth=TLS";
  eap_method_unregister_all();
  gtc_method_register();
  eap_peer_mschapv2_register();
  ASSERT_EQ(eap_tls_select_phase2_methods(&context, &context.config, "auth=", &list, false), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].type, 6u);
  context.config.phase2 = "auth=NOPE";
  EXPECT_EQ(eap_tls_select_phase2_methods(&context, &context.config, "auth=", &list, false), -1);
  context.config.phase2 = "";
  ASSERT_EQ(eap_tls_select_phase2_methods(&context, &context.config, "auth=", &list, false), 0);
  EXPECT_EQ(list.size(), 2u);
  list.push_back({0x137, 5});
  const Bytes inner = {1, 42, 0, 6, 4, 16};
  wpabuf* nak = nullptr;
  ASSERT_EQ(eap_tls_phase2_nak(list, inner.data(), inner.size(), &nak), 0);
  EXPECT_EQ(bytesOf(nak), (Bytes{2, 42, 0, 7, 3, 6, 26}));
  wpabuf_release(nak);
  shimResetForTests();
}

}  // namespace eap_tls_framing_test
