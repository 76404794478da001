// Golden policy images: small documents and the exact image bytes they
// compile to, written field by field at their offsets from the format's
// tables, independently of the parser. The parser tests compare against
// them, the validator test corrupts them, the fuzz corpora start from them.
// Header only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace krv::testing {

// A zeroed image of `total` bytes whose fields are written one by one.
class ImageBytes {
 public:
  explicit ImageBytes(size_t total) : bytes(total, 0) { u64(0, total); }

  ImageBytes& u8(size_t at, uint8_t v) { return put(at, &v, 1); }
  ImageBytes& u16(size_t at, uint16_t v) { return put(at, &v, 2); }
  ImageBytes& u32(size_t at, uint32_t v) { return put(at, &v, 4); }
  ImageBytes& u64(size_t at, uint64_t v) { return put(at, &v, 8); }
  ImageBytes& ref(size_t at, uint64_t count, uint64_t offset) { return u64(at, count).u64(at + 8, offset); }
  // Units and the terminating zero unit.
  ImageBytes& text16(size_t at, const std::u16string& s) { return put(at, s.c_str(), (s.size() + 1) * 2); }
  ImageBytes& text8(size_t at, const std::string& s) { return put(at, s.c_str(), s.size() + 1); }
  ImageBytes& raw(size_t at, const std::vector<uint8_t>& v) { return put(at, v.data(), v.size()); }
  // A 32-byte IPv4 net address: family 2, port, address, prefix length at byte 8.
  ImageBytes& ipv4(size_t at, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix) {
    u16(at, 2);
    const uint8_t address[4] = {a, b, c, d};
    put(at + 4, address, 4);
    return u8(at + 8, prefix);
  }
  // Header fields after the total length.
  ImageBytes& header(uint32_t type, uint32_t id, uint32_t classFlag, uint32_t flags) {
    return u32(20, type).u32(24, id).u32(28, classFlag).u32(32, flags);
  }

  std::vector<uint8_t> bytes;

 private:
  ImageBytes& put(size_t at, const void* v, size_t n) {
    std::memcpy(bytes.data() + at, v, n);
    return *this;
  }
};

struct GoldenImage {
  const char* name;
  std::string document;
  uint32_t policyType;
  std::vector<uint8_t> image;
};

// Header offsets: 40 name, 56 rules, 72 host groups, 88 application groups,
// 104 connector groups. Rule: 0 conditions, 16 actions, 36 priority, 40 name.
inline std::vector<GoldenImage> makeGoldenImages() {
  std::vector<GoldenImage> out;

  {  // A policy without rules: its name ends in " [empty]", every array is {0, 0}.
    ImageBytes b(156);
    b.header(6, 0, 0, 0).ref(40, 10, 136).text16(136, u"P [empty]");
    out.push_back({"empty policy", R"(<policy name="P"/>)", 6, b.bytes});
  }
  {  // A document that is one rule: the policy is named after it.
    ImageBytes b(240);
    b.header(6, 0, 0, 0).ref(40, 2, 236).ref(56, 1, 164);
    b.text16(136, u"R");                                             // rule name
    b.u32(140, 9).u32(144, 0);                                       // action hide, kind 0
    b.ref(164 + 16, 1, 140).u32(164 + 36, 7).ref(164 + 40, 2, 136);  // the rule
    b.text16(236, u"R");
    out.push_back({"bare rule", R"(<rule name="R" priority="7"><actions><hide/></actions></rule>)", 6, b.bytes});
  }
  {  // andnot: 264, its members, 265.
    ImageBytes b(344);
    b.header(6, 0, 0, 0).ref(40, 2, 340).ref(56, 1, 268);
    b.text16(136, u"A");
    b.u32(140 + 4, 264).u32(140 + 8, 1);                    // andnot open, eq
    b.u32(172 + 4, 257).u32(172 + 8, 1).u32(172 + 12, 1);   // any, eq, anyinterface
    b.u32(204 + 4, 3330).u32(204 + 8, 1).u32(204 + 16, 1);  // connected true
    b.u32(236 + 4, 265).u32(236 + 8, 1);                    // andnot close
    b.ref(268, 4, 140).u32(268 + 36, 100).ref(268 + 40, 2, 136);
    b.text16(340, u"A");
    out.push_back({"andnot",
                   R"(<rule name="A"><states><andnot><any anyinterface="yes"/><connected>true</connected></andnot>)"
                   R"(</states></rule>)",
                   6, b.bytes});
  }
  {  // A name pair before an address pair: the address pair is stored first.
    ImageBytes b(712);
    b.header(6, 0, 0, 0).ref(40, 2, 708).ref(56, 1, 636);
    b.text16(136, u"D");
    b.text8(140, "example.com");
    b.u16(152, 443).u16(154, 443);
    // include list at 156: the address pair, then the name pair
    b.ipv4(156 + 8, 10, 0, 0, 0, 8).ref(156 + 40, 1, 152).u8(156 + 112, 6);
    b.u32(276, 1).ref(276 + 8, 12, 140);
    b.ref(396, 2, 156).u8(396 + 156, 1);      // traffic parameters, no service parameters
    b.u32(612, 5).u32(616, 1).u64(620, 396);  // passthru, kind 1
    b.ref(636 + 16, 1, 612).u32(636 + 36, 100).ref(636 + 40, 2, 136);
    b.text16(708, u"D");
    out.push_back({"dn pair before ip pair",
                   R"(<rule name="D"><actions><passthru><addrs>)"
                   R"(<addr><remaddr><dn>Example.COM</dn></remaddr></addr>)"
                   R"(<addr><remaddr><ip>10.0.0.0</ip><prefix>8</prefix><port>443</port></remaddr>)"
                   R"(<protocol>tcp</protocol></addr>)"
                   R"(</addrs></passthru></actions></rule>)",
                   6, b.bytes});
  }
  {  // A host group: trimmed id, names kept once ignoring case, empty pieces skipped.
    ImageBytes b(288);
    b.header(6, 0, 0, 0).ref(40, 10, 268).ref(72, 1, 220);
    b.text8(136, "g1");
    b.text8(140, "A.example");
    b.text8(152, "B");
    b.ref(156, 10, 140).ref(172, 2, 152);  // the names array
    b.ipv4(188, 10, 0, 0, 0, 8);           // the address array
    b.ref(220, 3, 136).ref(236, 1, 188).ref(252, 2, 156);
    b.text16(268, u"H [empty]");
    out.push_back({"host group",
                   R"(<policy name="H"><hostgroups><group id=" g1 ">)"
                   R"(<names>A.example;a.example;;B</names><addresses>10.0.0.0/8</addresses>)"
                   R"(</group></hostgroups></policy>)",
                   6, b.bytes});
  }
  {  // An application group: segments with an address item first.
    ImageBytes b(384);
    b.header(6, 0, 0, 0).ref(40, 10, 364).ref(88, 1, 292);
    b.text8(136, "Mail");
    b.text8(144, "mail.example");
    b.u16(160, 25).u16(162, 25);
    b.ipv4(164 + 8, 192, 0, 2, 1, 32).ref(164 + 40, 1, 160).u32(164 + 56, 6);  // the address segment
    b.u32(228, 1).ref(228 + 8, 13, 144).u32(228 + 56, 17);                     // the name segment
    b.raw(292, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
    b.raw(308, {0x29, 0xd3, 0xf7, 0x2c, 0xd3, 0x7f, 0x4b, 0x02, 0x8f, 0xd9, 0xb5, 0x0b, 0x7f, 0xf1, 0xc1, 0x23});
    b.ref(324, 5, 136).u32(340, 1).ref(348, 2, 164);
    b.text16(364, u"G [empty]");
    out.push_back({"application group",
                   R"(<policy name="G"><applicationgroups>)"
                   R"(<applicationgroup id="{01234567-89ab-cdef-0123-456789abcdef}" default="true")"
                   R"( connectorgroup=" 29d3f72c-d37f-4b02-8fd9-b50b7ff1c123 "><name>Mail</name><segments>)"
                   R"(<segment><dn>mail.example</dn><protocol>udp</protocol></segment>)"
                   R"(<segment><ip>192.0.2.1</ip><port>25</port><protocol>tcp</protocol></segment>)"
                   R"(</segments></applicationgroup></applicationgroups></policy>)",
                   6, b.bytes});
  }
  {  // swg whose fallback is disconnect: fallback 0, feature flag 0x800.
    ImageBytes b(464);
    b.header(6, 0, 0, 0x800).ref(40, 2, 460).ref(56, 1, 388);
    b.text16(136, u"S");
    b.text16(140, u"Iso");
    b.ref(148 + 136, 4, 140).u8(148 + 156, 1);
    b.u32(364, 4).u32(368, 1).u64(372, 148);
    b.ref(388 + 16, 1, 364).u32(388 + 36, 100).ref(388 + 40, 2, 136);
    b.text16(460, u"S");
    out.push_back({"swg with fallback disconnect",
                   R"(<rule name="S"><actions><swg><swgprofile fallback="disconnect">Iso</swgprofile></swg>)"
                   R"(</actions></rule>)",
                   6, b.bytes});
  }
  return out;
}

inline const std::vector<GoldenImage>& goldenImages() {
  static const std::vector<GoldenImage> images = makeGoldenImages();
  return images;
}

}  // namespace krv::testing
