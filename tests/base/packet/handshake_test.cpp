#include "base/packet/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  put16(b, v & 0xFFFF);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes extension(uint16_t type, const Bytes& body) {
  Bytes e;
  put16(e, type);
  put16(e, body.size());
  append(e, body);
  return e;
}

Bytes serverName(const std::string& name, uint8_t nameType = 0) {
  Bytes entry{nameType};
  put16(entry, name.size());
  entry.insert(entry.end(), name.begin(), name.end());
  Bytes list;
  put16(list, entry.size());
  append(list, entry);
  return extension(0, list);
}

const Bytes kGroups = extension(10, {0, 4, 0, 0x1d, 0, 0x17});
const Bytes kAlpn = extension(16, {0, 3, 2, 'h', '2'});

// The ClientHello body after the random: session id, [cookie], suites,
// compression methods, extensions.
Bytes helloTail(const std::vector<Bytes>& extensions, bool dtls) {
  Bytes b{32};
  b.insert(b.end(), 32, 0xAB);  // session id
  if (dtls) b.push_back(0);     // empty cookie
  put16(b, 4);
  append(b, {0x13, 0x01, 0x13, 0x02});
  append(b, {1, 0});
  Bytes ext;
  for (const Bytes& e : extensions) append(ext, e);
  put16(b, ext.size());
  append(b, ext);
  return b;
}

Bytes tlsHello(const std::vector<Bytes>& extensions) {
  Bytes body{3, 3};
  body.insert(body.end(), 32, 0x11);  // random
  append(body, helloTail(extensions, false));
  Bytes hs{1};
  put24(hs, body.size());
  append(hs, body);
  Bytes record{22, 3, 1};
  put16(record, hs.size());
  append(record, hs);
  return record;
}

Bytes dtlsHello(const std::vector<Bytes>& extensions) {
  Bytes body{0xFE, 0xFD};
  body.insert(body.end(), 32, 0x11);
  append(body, helloTail(extensions, true));
  Bytes hs{1};
  put24(hs, body.size());
  put16(hs, 0);           // message sequence
  put24(hs, 0);           // fragment offset
  put24(hs, body.size()); // fragment length
  append(hs, body);
  Bytes record{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0};
  put16(record, hs.size());
  append(record, hs);
  return record;
}

std::string tlsName(const Bytes& hello, size_t length, Status* status, size_t size = 256) {
  std::vector<char> out(size ? size : 1, 'x');
  *status = tlsClientHelloServerName(hello.data(), length, out.data(), size);
  return *status == kStatusSuccess ? std::string(out.data()) : std::string();
}

TEST(TlsClientHello, Detection) {
  const Bytes hello = tlsHello({serverName("example.com")});
  EXPECT_TRUE(tlsIsClientHello(hello.data(), hello.size()));
  EXPECT_TRUE(tlsIsClientHello(hello.data(), 43));  // the rest may follow in later segments
  EXPECT_FALSE(tlsIsClientHello(hello.data(), 42));
  EXPECT_FALSE(tlsIsClientHello(nullptr, 100));

  struct Case {
    const char* name;
    size_t index;
    uint8_t value;
  };
  for (const Case& c : {Case{"application data", 0, 23}, Case{"version 2.0", 1, 2}, Case{"minor 4", 2, 4},
                        Case{"server hello", 5, 2}, Case{"handshake length off", 8, 0}}) {
    Bytes bad = hello;
    bad[c.index] = c.value;
    EXPECT_FALSE(tlsIsClientHello(bad.data(), bad.size())) << c.name;
  }

  const Bytes sslv2 = {0x80, 0x2E, 1, 3, 1, 0, 6, 0, 0, 0, 16, 0, 0, 0x35, 0, 0, 0x2F};
  EXPECT_TRUE(tlsIsClientHello(sslv2.data(), sslv2.size()));
  Bytes badSpec = sslv2;
  badSpec[6] = 5;  // not a multiple of 3
  EXPECT_FALSE(tlsIsClientHello(badSpec.data(), badSpec.size()));
  Status status;
  tlsName(sslv2, sslv2.size(), &status);
  EXPECT_EQ(status, kStatusNotFound);
}

TEST(TlsClientHello, ServerNameWherePlaced) {
  Status status;
  const Bytes last = tlsHello({kGroups, kAlpn, serverName("last.example")});
  EXPECT_EQ(tlsName(last, last.size(), &status), "last.example");
  const Bytes first = tlsHello({serverName("first.example"), kGroups});
  EXPECT_EQ(tlsName(first, first.size(), &status), "first.example");
  // A server-name extension whose first entry is not a host name is skipped.
  const Bytes other = tlsHello({serverName("odd", 1), serverName("second.example")});
  EXPECT_EQ(tlsName(other, other.size(), &status), "second.example");
  const Bytes none = tlsHello({kGroups, kAlpn});
  EXPECT_EQ(tlsName(none, none.size(), &status), "");
  EXPECT_EQ(status, kStatusNotFound);
  const Bytes noExtensions = tlsHello({});
  tlsName(noExtensions, noExtensions.size(), &status);
  EXPECT_EQ(status, kStatusNotFound);
}

TEST(TlsClientHello, OutputSize) {
  const Bytes hello = tlsHello({kGroups, serverName("host.example")});  // 12 characters
  Status status;
  tlsName(hello, hello.size(), &status, 12);
  EXPECT_EQ(status, kStatusMoreData);
  EXPECT_EQ(tlsName(hello, hello.size(), &status, 13), "host.example");
  EXPECT_EQ(status, kStatusSuccess);
  tlsName(hello, hello.size(), &status, 0);
  EXPECT_EQ(status, kStatusInvalidArg);
  char out[8];
  EXPECT_EQ(tlsClientHelloServerName(nullptr, 100, out, sizeof out), kStatusInvalidArg);
  EXPECT_EQ(tlsClientHelloServerName(hello.data(), hello.size(), nullptr, 8), kStatusInvalidArg);
}

TEST(TlsClientHello, EveryTruncation) {
  for (bool nameFirst : {true, false}) {
    const Bytes hello = nameFirst ? tlsHello({serverName("cut.example"), kGroups, kAlpn})
                                  : tlsHello({kGroups, kAlpn, serverName("cut.example")});
    const size_t nameEnd = nameFirst ? hello.size() - kGroups.size() - kAlpn.size() : hello.size();
    for (size_t cut = 0; cut <= hello.size(); ++cut) {
      // A copy of exactly `cut` bytes so that any read past it is caught.
      const Bytes part(hello.begin(), hello.begin() + cut);
      Status status;
      const std::string name = tlsName(part, part.size(), &status);
      if (cut < 43) {
        EXPECT_EQ(status, kStatusInvalidArg) << cut;
      } else if (cut < nameEnd) {
        EXPECT_EQ(status, kStatusNotFound) << cut;
      } else {
        EXPECT_EQ(name, "cut.example") << cut;
      }
    }
  }
}

TEST(TlsClientHello, LengthsRunningPastTheBlock) {
  // The group extension claims more than the extensions block holds.
  Bytes groupsPast = tlsHello({kGroups, serverName("a.example")});
  groupsPast[groupsPast.size() - kGroups.size() - serverName("a.example").size() + 2] = 0x10;
  // The name claims more than its extension block holds: far more, and
  // exactly one byte more (the name ends the hello).
  Bytes namePast = tlsHello({serverName("b.example")});
  namePast[namePast.size() - 10] = 0x20;  // low byte of the name length
  Bytes nameOneMore = tlsHello({serverName("b.example")});
  nameOneMore[nameOneMore.size() - 10] = 10;
  // A session id length past the data.
  Bytes sid = tlsHello({serverName("c.example")});
  sid[43] = 0xFF;
  const struct {
    const char* what;
    Bytes hello;
  } cases[] = {
      {"group extension past the block", groupsPast},
      {"name far past its block", namePast},
      {"name one byte past its block", nameOneMore},
      {"session id past the data", sid},
  };
  for (const auto& c : cases) {
    const Bytes exact(c.hello.begin(), c.hello.end());  // a read past the end is caught
    Status status;
    tlsName(exact, exact.size(), &status);
    EXPECT_EQ(status, kStatusNotFound) << c.what;
  }
}

TEST(TlsClientHello, BytesAfterTheRecordAreNotPartOfTheHello) {
  // The extensions length of a hello with no extensions field, followed by a
  // second record whose bytes look like a server-name extension.
  Bytes hello = tlsHello({});
  hello.resize(hello.size() - 2);  // drop the extensions length
  const size_t recordLength = hello.size() - 5;
  hello[3] = static_cast<uint8_t>(recordLength >> 8);
  hello[4] = static_cast<uint8_t>(recordLength);
  const size_t hsLength = recordLength - 4;
  hello[6] = static_cast<uint8_t>(hsLength >> 16);
  hello[7] = static_cast<uint8_t>(hsLength >> 8);
  hello[8] = static_cast<uint8_t>(hsLength);
  Bytes trailer;
  const Bytes sni = serverName("evil.example");
  put16(trailer, sni.size());
  append(trailer, sni);
  append(hello, trailer);
  Status status;
  EXPECT_EQ(tlsName(hello, hello.size(), &status), "");
  EXPECT_EQ(status, kStatusNotFound);
}

TEST(DtlsClientHello, DetectionAndServerName) {
  const Bytes hello = dtlsHello({kGroups, serverName("dtls.example")});
  EXPECT_TRUE(dtlsIsClientHello(hello.data(), hello.size()));
  EXPECT_FALSE(dtlsIsClientHello(hello.data(), 58));
  char out[64];
  EXPECT_EQ(dtlsClientHelloServerName(hello.data(), hello.size(), out, sizeof out), kStatusSuccess);
  EXPECT_STREQ(out, "dtls.example");

  struct Case {
    const char* name;
    size_t index;
    uint8_t value;
  };
  for (const Case& c : {Case{"content type", 0, 23}, Case{"version", 2, 0xFE + 0}, Case{"sequence", 10, 1},
                        Case{"not a hello", 13, 2}, Case{"fragment offset", 21, 1}}) {
    Bytes bad = hello;
    bad[c.index] = c.value;
    EXPECT_FALSE(dtlsIsClientHello(bad.data(), bad.size())) << c.name;
    EXPECT_EQ(dtlsClientHelloServerName(bad.data(), bad.size(), out, sizeof out), kStatusInvalidArg) << c.name;
  }
  Bytes epoch = hello;
  epoch[3] = 1;  // the epoch is not looked at
  EXPECT_TRUE(dtlsIsClientHello(epoch.data(), epoch.size()));
  Bytes dtls10 = hello;
  dtls10[2] = 0xFF;
  EXPECT_TRUE(dtlsIsClientHello(dtls10.data(), dtls10.size()));

  for (size_t cut = 0; cut < hello.size(); ++cut) {
    const Bytes part(hello.begin(), hello.begin() + cut);
    const Status status = dtlsClientHelloServerName(part.data(), part.size(), out, sizeof out);
    EXPECT_TRUE(status == kStatusInvalidArg || status == kStatusNotFound) << cut;
  }
}

// A QUIC long-header packet of `total` bytes.
Bytes quicPacket(uint32_t version, uint8_t type, size_t dcid, size_t scid, size_t total, int lengthAdjust = 0) {
  Bytes p{static_cast<uint8_t>(0xC0 | (type << 4) | 0x03)};
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(version >> shift));
  p.push_back(static_cast<uint8_t>(dcid));
  p.insert(p.end(), dcid, 0x22);
  p.push_back(static_cast<uint8_t>(scid));
  p.insert(p.end(), scid, 0x33);
  p.push_back(0);  // token length 0
  const size_t length = total - p.size() - 2 + lengthAdjust;
  p.push_back(static_cast<uint8_t>(0x40 | (length >> 8)));
  p.push_back(static_cast<uint8_t>(length));
  p.resize(total, 0x44);
  return p;
}

TEST(QuicInitial, Detection) {
  struct Case {
    const char* name;
    Bytes packet;
    bool initial;
  };
  const uint32_t v1 = 1;
  const uint32_t v2 = 0x6b3343cf;
  const Case cases[] = {
      {"v1 initial", quicPacket(v1, 0, 8, 8, 1200), true},
      {"1199 bytes", quicPacket(v1, 0, 8, 8, 1199), false},
      {"v1 type 1", quicPacket(v1, 1, 8, 8, 1200), false},
      {"v1 dcid 21", quicPacket(v1, 0, 21, 0, 1200), false},
      {"v1 dcid 20", quicPacket(v1, 0, 20, 0, 1200), true},
      {"dcid 7", quicPacket(v1, 0, 7, 0, 1200), false},
      {"v1 scid 21", quicPacket(v1, 0, 8, 21, 1200), false},
      {"v2 type 1", quicPacket(v2, 1, 8, 8, 1250), true},
      {"v2 type 0", quicPacket(v2, 0, 8, 8, 1250), false},
      {"other version, long dcid", quicPacket(0xff00001d, 2, 40, 30, 1300), true},
      {"length past the datagram", quicPacket(v1, 0, 8, 8, 1200, 1), false},
      {"shorter packet, more datagram", quicPacket(v1, 0, 8, 8, 1200, -100), true},
  };
  for (const Case& c : cases) EXPECT_EQ(quicIsInitial(c.packet.data(), c.packet.size()), c.initial) << c.name;

  Bytes shortHeader = quicPacket(v1, 0, 8, 8, 1200);
  shortHeader[0] = 0x40;
  EXPECT_FALSE(quicIsInitial(shortHeader.data(), shortHeader.size()));
  Bytes smallLength = quicPacket(v1, 0, 8, 8, 1200);
  smallLength[5 + 1 + 8 + 1 + 8 + 1] = 0x40;
  smallLength[5 + 1 + 8 + 1 + 8 + 2] = 38;
  EXPECT_FALSE(quicIsInitial(smallLength.data(), smallLength.size()));
  Bytes hugeToken = quicPacket(v1, 0, 8, 8, 1200);
  hugeToken[5 + 1 + 8 + 1 + 8] = 0xC0;  // 8-byte token length, far beyond the datagram
  EXPECT_FALSE(quicIsInitial(hugeToken.data(), hugeToken.size()));
  EXPECT_FALSE(quicIsInitial(nullptr, 1500));
}

}  // namespace
