#include "policy/store/policy_match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "policy/image/policy_parser.h"
#include "policy/store/address_list_match.h"
#include "policy/store/connector_group_index.h"
#include "policy/store/policy_schedule.h"
#include "base/ip/address_text.h"
#include "services/policy/policy_decision.h"

namespace {

SilSockAddress sockOf(const char* text) {
  SilSockAddress a{};
  EXPECT_EQ(silSockAddressParseText(text, std::strlen(text), &a, 0), kStatusSuccess) << text;
  return a;
}

// A compiled one-rule document, kept alive with its parser.
class Compiled {
 public:
  explicit Compiled(const std::string& xml) : parser_(PolicyParser::create(xml.data(), xml.size(), 6, 0)) {
    EXPECT_EQ(parser_->errorText(), "") << xml;
  }
  const PolicyBlob* blob() const { return reinterpret_cast<const PolicyBlob*>(parser_->image().data()); }
  const PolicyRule& rule() const { return policyArray<PolicyRule>(blob(), blob()->rules)[0]; }
  const PolicyCondition& condition(size_t i) const {
    return policyArray<PolicyCondition>(blob(), rule().conditions)[i];
  }
  const PolicyTrafficParams& params() const {
    return *policyRecordAt<PolicyTrafficParams>(blob(),
                                                policyActionU64(policyArray<PolicyAction>(blob(), rule().actions)[0]));
  }

 private:
  std::unique_ptr<PolicyParser> parser_;
};

// --- text, bytes, numbers, absence ----------------------------------------------------------

TEST(PolicyMatchTest, TextComparison) {
  const std::optional<std::u16string_view> none;
  const struct {
    std::optional<std::u16string_view> actual;
    std::u16string_view expected;
    uint32_t op;
    bool match;
  } cases[] = {
      // Absent actual text: only the negative operators.
      {none, u"x", kPolicyOpEq, false},
      {none, u"x", kPolicyOpNeq, true},
      {none, u"x", kPolicyOpPresent, false},
      {none, u"x", kPolicyOpNotPresent, true},
      {none, u"x", kPolicyOpContains, false},
      {none, u"x", kPolicyOpNotContains, true},
      {u"a", u"b", kPolicyOpPresent, true},
      {u"a", u"a", kPolicyOpNotPresent, false},
      // Leading blanks are skipped and case is ignored.
      {u" \t\x01Mail", u"mail", kPolicyOpEq, true},
      {u"Mail", u"  MAIL", kPolicyOpEq, true},
      {u"Mail", u"Mails", kPolicyOpEq, false},
      {u"Mail", u"Mails", kPolicyOpNeq, true},
      // Dotted numbers.
      {u"10.2", u"9.11", kPolicyOpGt, true},
      {u"10.2", u"9.11", kPolicyOpLt, false},
      {u"10.2a", u"9.11", kPolicyOpLt, true},  // not dotted: text order
      {u"1.2", u"1.2.0", kPolicyOpLt, true},
      {u"1.2.0", u"1.2", kPolicyOpGeq, true},
      {u"1.02", u"1.2", kPolicyOpEq, true},
      {u"14.5.1", u"14.10", kPolicyOpLeq, true},
      {u"4294967297", u"1", kPolicyOpEq, true},  // 32-bit components
      {u"1..3", u"1.0.3", kPolicyOpEq, true},
      // Text order.
      {u"abc", u"abd", kPolicyOpLt, true},
      {u"abc", u"ABD", kPolicyOpLt, false},  // equal ignoring case, else the raw units decide
      {u"abc", u"ABC", kPolicyOpLeq, true},
      {u"abd", u"abc", kPolicyOpGeq, true},
      {u"ab", u"abc", kPolicyOpLeq, true},
      {u"abc", u"abc", kPolicyOpGt, false},
      {u"abc", u"abd", 0, true},  // an unknown operator asks for smaller
      // contains / notcontains.
      {u"Hello World", u"WORLD", kPolicyOpContains, true},
      {u"Hello World", u"planet", kPolicyOpNotContains, true},
      {u"Hello", u"", kPolicyOpContains, true},
      {u"", u"", kPolicyOpContains, false},
      // wildcard.
      {u"axxbz", u"A*b?", kPolicyOpWildcard, true},
      {u"ab1", u"A*b?", kPolicyOpWildcard, true},
      {u"ab", u"A*b?", kPolicyOpWildcard, false},
      {u"", u"***", kPolicyOpWildcard, true},
      {u"x", u"", kPolicyOpWildcard, false},
      {u"*x", u"\\*x", kPolicyOpWildcard, true},
      {u"ax", u"\\*x", kPolicyOpWildcard, false},
      {u"a", u"\\A", kPolicyOpWildcard, false},   // before the first star: exact
      {u"xa", u"*\\A", kPolicyOpWildcard, true},  // after it: ignoring case
      {u"x\\", u"*\\", kPolicyOpWildcard, false},
      {u"mississippi", u"*sip*", kPolicyOpWildcard, true},
      {u"mississippi", u"m*iss*ppi", kPolicyOpWildcard, true},
      {u"mississippi", u"m*x*ppi", kPolicyOpWildcard, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policyCompareText(c.actual, c.expected, c.op), c.match)
        << std::string(c.actual ? c.actual->begin() : c.expected.begin(), c.actual ? c.actual->end() : c.expected.end())
        << " op " << c.op;
  }
}

TEST(PolicyMatchTest, ByteComparison) {
  const std::vector<uint8_t> a = {0x00, 0x11, 0x22};
  const struct {
    std::vector<uint8_t> expected;
    uint32_t op;
    bool match;
  } cases[] = {
      {{0x00, 0x11}, kPolicyOpLt, false},
      {{0x00, 0x11}, kPolicyOpGt, true},
      {{0x00, 0x11}, kPolicyOpGeq, true},
      {{0x00, 0x11}, kPolicyOpNeq, true},
      {{0x00, 0x11}, kPolicyOpEq, false},
      {{0x11, 0x22}, kPolicyOpContains, true},
      {{0x22, 0x11}, kPolicyOpContains, false},
      {{0x22, 0x11}, kPolicyOpNotContains, true},
      {{}, kPolicyOpContains, true},
      {{0x00, 0x11, 0x22}, kPolicyOpEq, true},
      {{0x00, 0x11, 0x22}, kPolicyOpLeq, true},
      {{0x00, 0x11, 0x22}, kPolicyOpLt, false},
      {{0x00, 0x11, 0x22, 0x00}, kPolicyOpLt, true},
      {{0x00, 0x11, 0x22, 0x00}, kPolicyOpGeq, false},
      {{0x01}, kPolicyOpLt, true},
      {{0x00, 0x80}, kPolicyOpLt, true},  // unsigned bytes
      {{0x00}, kPolicyOpWildcard, false},
      {{0x99}, kPolicyOpPresent, true},
      {{0x00, 0x11, 0x22}, kPolicyOpNotPresent, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policyCompareBytes(a, c.expected, c.op), c.match) << c.op << " / " << c.expected.size();
  }
  const std::vector<uint8_t> longer = {1, 2, 3, 4};
  EXPECT_FALSE(policyCompareBytes(std::vector<uint8_t>{2, 3}, longer, kPolicyOpContains));
}

TEST(PolicyMatchTest, NumbersAndAbsence) {
  EXPECT_TRUE(policyCompareNumbers(-1, 0, kPolicyOpLt));
  EXPECT_TRUE(policyCompareNumbers(5, 5, kPolicyOpGeq));
  EXPECT_FALSE(policyCompareNumbers(5, 5, kPolicyOpNeq));
  EXPECT_TRUE(policyCompareNumbers(6, 5, kPolicyOpGt));

  const auto condition = [](uint32_t op, uint32_t value) {
    PolicyCondition c{};
    c.op = op;
    std::memcpy(c.value, &value, 4);
    return c;
  };
  const struct {
    uint32_t op, value, type;
    bool satisfied;
  } cases[] = {
      {kPolicyOpGt, 0, kPolicyValueTypeDate, true},          {kPolicyOpGeq, 0, kPolicyValueTypeDate, true},
      {kPolicyOpLt, 0, kPolicyValueTypeDate, false},         {kPolicyOpEq, 0, kPolicyValueTypeBoolean, true},
      {kPolicyOpNeq, 0, kPolicyValueTypeBoolean, false},     {kPolicyOpEq, 1, kPolicyValueTypeBoolean, false},
      {kPolicyOpNeq, 1, kPolicyValueTypeBoolean, true},      {kPolicyOpNotPresent, 0, kPolicyValueTypeText, true},
      {kPolicyOpNotContains, 0, kPolicyValueTypeText, true}, {kPolicyOpContains, 0, kPolicyValueTypeText, false},
      {kPolicyOpPresent, 0, kPolicyValueTypeU32, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policyAbsenceSatisfies(condition(c.op, c.value), c.type), c.satisfied) << c.op << "/" << c.type;
  }
}

TEST(PolicyMatchTest, ConditionValueTypes) {
  const struct {
    uint32_t code, type;
  } cases[] = {{0x101, 1}, {0x108, 1}, {0x30F, 1},  {0x102, 12}, {0x103, 10}, {0x104, 11}, {0x105, 3},  {0x201, 3},
               {0xE01, 3}, {0x106, 6}, {0x302, 6},  {0x30B, 6},  {0x203, 2},  {0x307, 2},  {0x301, 4},  {0x304, 13},
               {0x30A, 5}, {0xD02, 5}, {0x30C, 14}, {0x702, 7},  {0x801, 7},  {0xA01, 8},  {0x1001, 8}, {0x401, 5},
               {0x503, 5}, {0x601, 5}, {0x602, 5},  {0x603, 0},  {0x404, 6},  {0x507, 6},  {0x606, 6},  {0x607, 0},
               {0x408, 9}, {0x509, 9}, {0x608, 0},  {0x609, 0},  {0x40A, 0},  {0x999, 0}};
  for (const auto& c : cases) {
    PolicyCondition condition{};
    condition.code = c.code;
    EXPECT_EQ(policyConditionValueType(condition), c.type) << std::hex << c.code;
  }
}

// --- addresses and names -------------------------------------------------------------------------

TEST(PolicyMatchTest, AddressItems) {
  const struct {
    const char* item;     // the remaddr children
    const char* address;  // null: no address
    bool match;
  } cases[] = {
      {"<ip>0.0.0.0</ip>", "192.0.2.7", true},  // 0.0.0.0/32: any IPv4 address
      {"<ip>0.0.0.0</ip>", "2001:db8::1", false},
      {"<ip>0.0.0.0</ip><prefix>0</prefix>", "192.0.2.7", true},
      {"<ip>0.0.0.0</ip><prefix>8</prefix>", "10.1.2.3", false},  // only an item of 32 bits means any
      {"<ip>10.0.0.0</ip><prefix>8</prefix>", "10.1.2.3", true},
      {"<ip>10.0.0.0</ip><prefix>8</prefix>", "11.0.0.1", false},
      {"<ip>10.0.0.0</ip><prefix>8</prefix>", nullptr, false},
      {"<ip>10.0.0.0</ip><prefix>8</prefix>", "::ffff:10.1.2.3", false},
      {"<ip>::</ip>", "2001:db8::1", true},
      {"<ip>2001:db8::</ip><prefix>32</prefix>", "2001:db8:1::5", true},
      {"<ip>2001:db8::</ip><prefix>32</prefix>", "2001:db9::5", false},
      {"", nullptr, true},  // any address, no ports
      {"", "192.0.2.7", true},
      {"<port>443</port>", "192.0.2.7", false},  // a port range needs a port
      {"<port>443</port>", "192.0.2.7:443", true},
      {"<port>443</port>", "192.0.2.7:444", false},
      {"<portRange><min>80</min><max>90</max></portRange><port>443</port>", "[2001:db8::1]:85", true},
      {"<ip>10.0.0.0</ip><prefix>8</prefix><port>80</port>", "10.1.2.3:80", true},
      {"<ip>10.0.0.0</ip><prefix>8</prefix><port>80</port>", "11.1.2.3:80", false},
      {"<port>0</port>", "192.0.2.7:0", false},
  };
  for (const auto& c : cases) {
    const Compiled d(std::string("<rule name=\"r\"><actions><allow><addrs><addr><remaddr>") + c.item +
                     "</remaddr></addr></addrs></allow></actions></rule>");
    const PolicyAddressPair& pair = policyArray<PolicyAddressPair>(d.blob(), d.params().include)[0];
    SilSockAddress address{};
    if (c.address) address = sockOf(c.address);
    EXPECT_EQ(policyMatchAddressSpec(c.address ? &address : nullptr, d.blob(), pair.remote), c.match)
        << c.item << " / " << (c.address ? c.address : "none");
  }
  const SilSockAddress unspecified4 = sockOf("0.0.0.0");
  const SilSockAddress unspecified6 = sockOf("::");
  const SilSockAddress scoped = sockOf("::%3");
  EXPECT_TRUE(silAddressIsUnspecified(&unspecified4));
  EXPECT_TRUE(silAddressIsUnspecified(&unspecified6));
  EXPECT_FALSE(silAddressIsUnspecified(&scoped));
  EXPECT_FALSE(silAddressIsUnspecified(nullptr));
}

// The reference: every split of the name that '*' and '?' allow, tried recursively.
bool referenceGlob(std::string_view name, std::string_view pattern) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= name.size(); ++i) {
      if (referenceGlob(name.substr(i), pattern.substr(1))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] == '?') {
    const auto lead = static_cast<uint8_t>(name[0]);
    size_t n = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC0 && lead < 0xE0 ? 2 : 1;
    n = std::min(n, name.size());
    return referenceGlob(name.substr(n), pattern.substr(1));
  }
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(pattern[0]) == lower(name[0]) && referenceGlob(name.substr(1), pattern.substr(1));
}

TEST(PolicyMatchTest, NamePatternsAgainstAReferenceGlob) {
  const struct {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"a.example.com", "*.example.com", true},
      {"a.b.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"A.EXAMPLE.com", "*.example.COM", true},
      {"caf\xC3\xA9", "caf?", true},
      {"caf\xC3\xA9", "caf??", false},
      {"\xE2\x82\xAC", "?", true},
      {"\xF0\x9F\x98\x80x", "?x", true},
      {"", "", true},
      {"", "**", true},
      {"", "?", false},
      {"a", "", false},
      {"x\xC3", "x?", true},  // a sequence cut by the end is one character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policyMatchNamePattern(c.name, c.pattern, true), c.match) << c.name << " ~ " << c.pattern;
    EXPECT_EQ(referenceGlob(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
  EXPECT_FALSE(policyMatchNamePattern("A", "a", false));

  std::mt19937 rng(37);
  const std::vector<std::string> pieces = {"a", "B", "b", ".", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3"};
  const std::vector<std::string> patternPieces = {"a", "b", "B", ".", "*", "?", "\xC3\xA9", "\xE2\x82\xAC"};
  for (int i = 0; i < 20000; ++i) {
    std::string name, pattern;
    for (int n = rng() % 7; n > 0; --n) name += pieces[rng() % pieces.size()];
    for (int n = rng() % 6; n > 0; --n) pattern += patternPieces[rng() % patternPieces.size()];
    ASSERT_EQ(policyMatchNamePattern(name, pattern, true), referenceGlob(name, pattern))
        << '"' << name << "\" ~ \"" << pattern << '"';
  }
}

TEST(PolicyMatchTest, HostItemsAndHostGroups) {
  const Compiled d(
      R"(<policy name="p"><hostgroups><group id="corp"><names>*.Corp.example;intranet</names>)"
      R"(<addresses>10.0.0.0/8;2001:db8::/32</addresses></group><group id="empty"/></hostgroups>)"
      R"(<rule name="r"><actions><allow><domaingroups><hosts><dn>*.Mail.example</dn><ipaddr><ip>192.0.2.1</ip></ipaddr>)"
      R"(</hosts><hostGroups><id>corp</id><id>missing</id></hostGroups></domaingroups></allow></actions></rule></policy>)");
  const auto include = policyArray<PolicyAddressPair>(d.blob(), d.params().include);
  ASSERT_EQ(include.size(), 4u);  // the group ids, then the host list's name, then its address
  const PolicyAddressSpec& group = include[0].remote;
  const PolicyAddressSpec& name = include[2].remote;
  EXPECT_TRUE(policyMatchHostItem("imap.mail.example", d.blob(), name));
  EXPECT_FALSE(policyMatchHostItem("mail.example", d.blob(), name));
  EXPECT_FALSE(policyMatchHostItem(nullptr, d.blob(), name));
  EXPECT_TRUE(policyMatchHostItem("www.corp.example", d.blob(), group));
  EXPECT_TRUE(policyMatchHostItem("intranet", d.blob(), group));
  EXPECT_FALSE(policyMatchHostItem("intranet.other", d.blob(), group));
  EXPECT_FALSE(policyMatchHostItem("intranet", d.blob(), include[1].remote));  // a group the image lacks
  EXPECT_FALSE(policyMatchHostItem("intranet", d.blob(), include[3].remote));  // an address item
  EXPECT_EQ(policyFindHostInList("x.mail.example", d.blob(), d.params().include), &include[2]);
  EXPECT_EQ(policyFindHostInList("a.corp.example", d.blob(), d.params().include), &include[0]);
  EXPECT_EQ(policyFindHostInList("nowhere", d.blob(), d.params().include), nullptr);

  // The host-group match itself.
  const struct {
    const char* group;
    const char* address;
    const char* host;
    int match;
    uint8_t flag;
  } cases[] = {
      {"corp", "10.1.2.3", nullptr, 1, 1},          {"corp", nullptr, "a.corp.example", 1, 7},
      {"corp", "11.1.2.3", "a.corp.example", 1, 7}, {"corp", "11.1.2.3", nullptr, 0, 7},
      {"corp", "2001:db8::9", nullptr, 1, 1},       {"corp", nullptr, "corp.example", 0, 7},
      {"Corp", "10.1.2.3", nullptr, 0, 7},          {"nope", "10.1.2.3", "intranet", 0, 7},
      {"empty", "10.1.2.3", "intranet", 0, 7},
  };
  for (const auto& c : cases) {
    uint8_t flag = 7;
    SilSockAddress address{};
    if (c.address) address = sockOf(c.address);
    EXPECT_EQ(policyHostGroupMatch(d.blob(), c.group, c.address ? &address : nullptr, c.host, &flag), c.match)
        << c.group << " " << (c.address ? c.address : "-") << " " << (c.host ? c.host : "-");
    EXPECT_EQ(flag, c.flag);
  }
  EXPECT_EQ(policyHostGroupMatch(nullptr, "corp", nullptr, "intranet", nullptr), 0);
}

TEST(PolicyMatchTest, Applications) {
  const Compiled d(
      "<rule name=\"r\"><actions><allow><apps><app>Mail</app><app>safari</app></apps></allow>"
      "<block/></actions></rule>");
  PolicyDecision decision;
  policyInitDecision(&decision);
  EXPECT_EQ(std::u16string(decision.ruleName), u"implicit");
  EXPECT_EQ(decision.eventLevel, 8u);
  EXPECT_FALSE(policyMatchApplication(u"Notes", d.blob(), d.params(), &decision));
  EXPECT_EQ(decision.matchKind, kPolicyMatchNone);
  EXPECT_TRUE(policyMatchApplication(u"SAFARI", d.blob(), d.params(), &decision));
  EXPECT_EQ(decision.matchKind, kPolicyMatchApplication);
  EXPECT_TRUE(policyMatchApplication(u"mail", d.blob(), d.params(), nullptr));
  // An action without applications matches none; an empty entry matches every one.
  const Compiled none("<rule name=\"r\"><actions><allow/></actions></rule>");
  EXPECT_FALSE(policyMatchApplication(u"Mail", none.blob(), none.params(), nullptr));
  std::vector<uint8_t> image(reinterpret_cast<const uint8_t*>(d.blob()),
                             reinterpret_cast<const uint8_t*>(d.blob()) + d.blob()->totalLength);
  const auto* blob = reinterpret_cast<const PolicyBlob*>(image.data());
  const PolicyTrafficParams& p = *policyRecordAt<PolicyTrafficParams>(
      blob, policyActionU64(policyArray<PolicyAction>(blob, policyArray<PolicyRule>(blob, blob->rules)[0].actions)[0]));
  const uint64_t second = p.applications.offset + sizeof(BlobRef);
  std::memset(image.data() + second, 0, sizeof(BlobRef));
  EXPECT_TRUE(policyMatchApplication(u"Anything", blob, p, nullptr));
}

// --- products ------------------------------------------------------------------------------------

// A device-information attribute list built in test memory.
class AttributeList {
 public:
  AttributeList& add(uint16_t id, const void* value, uint16_t length) {
    auto node = std::make_unique<uint8_t[]>(sizeof(DevInfoAttribute) + length + 4);
    auto* a = reinterpret_cast<DevInfoAttribute*>(node.get());
    a->next = nullptr;
    a->id = id;
    a->length = length;
    std::memcpy(a->value, value, length);
    if (!nodes_.empty()) reinterpret_cast<DevInfoAttribute*>(nodes_.back().get())->next = a;
    nodes_.push_back(std::move(node));
    return *this;
  }
  AttributeList& u32(uint16_t id, uint32_t v) { return add(id, &v, 4); }
  AttributeList& u64(uint16_t id, uint64_t v) { return add(id, &v, 8); }
  AttributeList& text(uint16_t id, const std::u16string& s) { return add(id, s.c_str(), (s.size() + 1) * 2); }
  const DevInfoAttribute* head() const {
    return nodes_.empty() ? nullptr : reinterpret_cast<const DevInfoAttribute*>(nodes_.front().get());
  }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> nodes_;
};

TEST(PolicyMatchTest, Products) {
  const Compiled d(
      "<rule name=\"r\"><states><antivirus><running><value>true</value></running>"
      "<brand><compare>contains</compare><value>Shield</value></brand>"
      "<lastscan><compare>lt</compare><type>relative</type><value>3600</value></lastscan>"
      "<virusdefupdate><compare>geq</compare><type>absolute</type><value>2024-01-01T00:00:00</value></virusdefupdate>"
      "<threatfree><value>true</value></threatfree></antivirus></states></rule>");
  const uint16_t group = 257;
  AttributeList list;
  list.u32(group, 0)  // product 0: running, Shield, scanned 10 minutes ago
      .u32(0x104, 1)
      .text(0x109, u"Acme Shield")
      .u64(0x10E, 1'700'000'000 - 600)
      .u64(0x10D, 1'704'067'200 + 1)
      .u32(0x105, 1)
      .u32(group, 33)  // product 33 (bit 1): stopped, scanned two hours ago
      .u32(0x104, 0)
      .text(0x109, u"Other")
      .u64(0x10E, 1'700'000'000 - 7200)
      .u64(0x10D, 1'704'067'200 - 1)
      .u32(group, 5);  // product 5: no properties at all
  const int64_t now = 1'700'000'000;
  const auto match = [&](size_t condition, uint16_t property, bool absence, uint32_t kind = 0) {
    const PolicyCondition& c = d.condition(condition);
    return policyMatchProducts(list.head(), group, property, d.blob(), c, c.op, policyConditionValueType(c), absence,
                               now, kind);
  };
  EXPECT_EQ(match(0, 0x104, false), 1u);           // running: product 0
  EXPECT_EQ(match(0, 0x104, true), 1u | 1u << 5);  // product 5 lacks the property
  EXPECT_EQ(match(1, 0x109, false), 1u);           // brand contains Shield
  EXPECT_EQ(match(2, 0x10E, false), 1u);           // scanned less than an hour ago
  // A fixed date is the first value, the update time the second: geq holds
  // for the product whose definitions are older than the date.
  EXPECT_EQ(match(3, 0x10D, false), 2u);
  // threatfree: one product failing the test clears the whole result.
  EXPECT_EQ(match(4, 0x105, false), 1u);
  AttributeList infected;
  infected.u32(group, 0).u32(0x105, 1).u32(group, 1).u32(0x105, 0);
  const PolicyCondition& threat = d.condition(4);
  EXPECT_EQ(policyMatchProducts(infected.head(), group, 0x105, d.blob(), threat, threat.op, kPolicyValueTypeBoolean,
                                false, now, 0),
            0u);
  // Without any product: all ones with the absence flag, else 0.
  AttributeList nothing;
  nothing.u32(0x104, 1);
  const PolicyCondition& running = d.condition(0);
  EXPECT_EQ(policyMatchProducts(nothing.head(), group, 0x104, d.blob(), running, running.op, kPolicyValueTypeBoolean,
                                true, now, 0),
            0xFFFFFFFFu);
  EXPECT_EQ(
      policyMatchProducts(nullptr, group, 0x104, d.blob(), running, running.op, kPolicyValueTypeBoolean, false, now, 0),
      0u);
  // present / notpresent, and the product kind.
  EXPECT_EQ(policyMatchProducts(list.head(), group, 0x109, d.blob(), running, kPolicyOpPresent, 6, false, now, 0),
            1u | 2u);
  EXPECT_EQ(policyMatchProducts(list.head(), group, 0x109, d.blob(), running, kPolicyOpNotPresent, 6, false, now, 0),
            0u);
  AttributeList kinds;
  kinds.u32(group, 0).u32(258, 2).u32(group, 1).u32(258, 3);
  EXPECT_EQ(policyMatchProducts(kinds.head(), group, 258, d.blob(), running, kPolicyOpEq, kPolicyValueTypeProductKind,
                                false, now, 3),
            2u);
}

// --- address lists -------------------------------------------------------------------------------

TEST(AddressListMatchTest, PairsAgainstFlows) {
  const Compiled d(
      R"(<policy name="p"><hostgroups><group id="corp"><names>*.corp.example</names><addresses>10.0.0.0/8</addresses>)"
      R"(</group></hostgroups><rule name="r"><actions><allow><addrs>)"
      R"(<addr><remaddr><ip>10.0.0.0</ip><prefix>8</prefix><port>80</port></remaddr><protocol>udp</protocol></addr>)"
      R"(<addr><remaddr><dn>*.mail.example</dn><port>993</port></remaddr></addr>)"
      R"(<addr><remaddr><hostgroup>corp</hostgroup></remaddr></addr>)"
      R"(<addr><remaddr></remaddr></addr>)"
      R"(<addr><remaddr><ip>0.0.0.0</ip></remaddr><lcladdr><port>5353</port></lcladdr></addr>)"
      R"(<addr><remaddr><ip>192.0.2.0</ip><prefix>24</prefix></remaddr><lcladdr><ip>172.16.0.0</ip><prefix>12</prefix>)"
      R"(</lcladdr></addr>)"
      R"(</addrs></allow></actions></rule></policy>)");
  const auto pairs = policyArray<PolicyAddressPair>(d.blob(), d.params().include);
  ASSERT_EQ(pairs.size(), 6u);  // order: address items (10/8, any, 0.0.0.0, 192.0.2.0/24), then name, group
  const PolicyAddressPair& udp80 = pairs[0];
  const PolicyAddressPair& any = pairs[1];
  const PolicyAddressPair& anyWithLocalPort = pairs[2];
  const PolicyAddressPair& withLocal = pairs[3];
  const PolicyAddressPair& mail = pairs[4];
  const PolicyAddressPair& corp = pairs[5];
  const SilSockAddress local = sockOf("172.16.1.2:5353");
  const SilSockAddress otherLocal = sockOf("192.168.1.2:5000");
  const struct {
    const char* what;
    const PolicyAddressPair* pair;
    const char* remote;  // null: no remote endpoint
    uint8_t protocol;
    const char* dns;
    bool destinationRequired;
    const SilSockAddress* local;
    int match;
    uint32_t kind;
    uint8_t addressMatched;
  } cases[] = {
      {"udp pair, tcp flow", &udp80, "10.1.2.3:80", 6, nullptr, false, nullptr, 0, 0, 9},
      {"udp pair, unknown protocol", &udp80, "10.1.2.3:80", 0, nullptr, false, nullptr, 1, 2, 1},
      {"udp pair", &udp80, "10.1.2.3:80", 17, nullptr, false, nullptr, 1, 2, 1},
      {"wrong port", &udp80, "10.1.2.3:81", 17, nullptr, false, nullptr, 0, 0, 9},
      {"no port", &udp80, "10.1.2.3", 17, nullptr, false, nullptr, 0, 0, 9},
      {"name", &mail, "198.51.100.1:993", 6, "imap.mail.example", false, nullptr, 1, 3, 0},
      {"name, wrong port", &mail, "198.51.100.1:25", 6, "imap.mail.example", false, nullptr, 0, 0, 9},
      {"name without remote", &mail, nullptr, 6, "imap.mail.example", false, nullptr, 0, 0, 9},
      {"name without dns name", &mail, "198.51.100.1:993", 6, nullptr, false, nullptr, 0, 0, 9},
      {"group by address", &corp, "10.9.9.9:443", 6, "www.elsewhere", false, nullptr, 1, 4, 1},
      {"group by name", &corp, "198.51.100.1:443", 6, "www.corp.example", false, nullptr, 1, 4, 0},
      {"group without remote", &corp, nullptr, 6, "www.corp.example", false, nullptr, 0, 0, 9},
      {"any destination", &any, "198.51.100.1:1", 6, nullptr, false, nullptr, 1, 2, 1},
      {"any destination required", &any, "198.51.100.1:1", 6, nullptr, true, nullptr, 0, 0, 9},
      {"0.0.0.0/32 required", &anyWithLocalPort, "198.51.100.1:1", 6, nullptr, true, &local, 1, 2, 1},
      {"local port mismatch", &anyWithLocalPort, "198.51.100.1:1", 6, nullptr, true, &otherLocal, 0, 0, 9},
      {"local prefix", &withLocal, "192.0.2.5:1", 6, nullptr, false, &local, 1, 2, 1},
      {"local prefix mismatch", &withLocal, "192.0.2.5:1", 6, nullptr, false, &otherLocal, 0, 0, 9},
      {"local item without a local endpoint", &withLocal, "192.0.2.5:1", 6, nullptr, false, nullptr, 0, 0, 9},
  };
  for (const auto& c : cases) {
    PolicyDecision decision;
    policyInitDecision(&decision);
    decision.groupMatched = 9;
    SilSockAddress remote{};
    if (c.remote) remote = sockOf(c.remote);
    EXPECT_EQ(policyMatchAddressPair(c.local, c.remote ? &remote : nullptr, c.protocol, c.dns, c.destinationRequired,
                                     d.blob(), *c.pair, &decision),
              c.match)
        << c.what;
    EXPECT_EQ(decision.matchKind, c.kind) << c.what;
    EXPECT_EQ(decision.groupMatched, c.addressMatched) << c.what;
  }
  // The list: the first matching pair decides; an empty list matches nothing.
  PolicyDecision decision;
  policyInitDecision(&decision);
  const SilSockAddress remote = sockOf("10.1.2.3:443");
  EXPECT_EQ(
      policyMatchAddressList(nullptr, &remote, 6, "www.corp.example", false, d.blob(), d.params().include, &decision),
      1);
  EXPECT_EQ(decision.matchKind, kPolicyMatchAddress);  // the any pair comes before the group
  EXPECT_EQ(policyMatchAddressList(nullptr, &remote, 6, nullptr, false, d.blob(), BlobRef{0, 0}, nullptr), 0);
}

TEST(AddressListMatchTest, FindTextNoCase) {
  const std::u16string text = u"alpha BETA beta";
  EXPECT_EQ(policyFindTextNoCase(text, u"BETA"), text.data() + 6);
  EXPECT_EQ(policyFindTextNoCase(text, u"gamma"), nullptr);
  EXPECT_EQ(policyFindTextNoCase(text, u""), text.data());
  EXPECT_EQ(policyFindTextNoCase(u"", u""), nullptr);
  EXPECT_EQ(policyFindTextNoCase(u"ab", u"abc"), nullptr);
  const std::u16string accented = u"x\u00E9t\u00E9";  // upper-case folding covers 0xE0 to 0xFE
  EXPECT_EQ(policyFindTextNoCase(accented, u"\u00C9T\u00C9"), accented.data() + 1);
}

}  // namespace
