#include "policy/image/policy_parser.h"

#include <cstring>
#include <new>
#include <pugixml.hpp>
#include <stdexcept>
#include <utility>

#include "policy/image/policy_image_events.h"
#include "policy/image/policy_vocabulary.h"
#include "services/policy/policy_blob.h"
#include "base/ip/address_text.h"
#include "shared/guid.h"
#include "shared/hex_text.h"
#include "base/packet/ip_protocol.h"

// Rejections inside the compiler are exceptions carrying the error text; the
// document boundary (PolicyParser::parse) catches every exception, so none
// leaves this file.

namespace {

constexpr uint32_t kParserMaxStateNesting = 32;
constexpr char kParserInternalError[] = "internal error";  // fits a string's inline storage
constexpr char kParserNotApplicable[] = "N/A";

class PolicyRejection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ParserCase { Keep, Upper, Lower };

bool parserIsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view parserTrim(std::string_view s) {
  while (!s.empty() && parserIsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && parserIsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool parserEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bytes of `s` kept when it is cut to the text limit: at most 16000, ending
// on a whole UTF-8 character.
size_t parserCutLength(std::string_view s) {
  if (s.size() <= kPolicyMaxTextBytes) return s.size();
  size_t n = kPolicyMaxTextBytes;
  // Step back over continuation bytes to the start of the character that the
  // limit splits (at most three of them belong to one character).
  for (int i = 0; i < 3 && n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80; ++i) --n;
  return n;
}

// UTF-8 to UTF-16; a byte that does not start a well-formed sequence becomes U+FFFD.
std::u16string parserUtf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t lead = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (lead < 0x80) {
      cp = lead;
    } else {
      size_t need = 0;
      uint32_t min = 0;
      if ((lead & 0xE0) == 0xC0) {
        need = 1, cp = lead & 0x1F, min = 0x80;
      } else if ((lead & 0xF0) == 0xE0) {
        need = 2, cp = lead & 0x0F, min = 0x800;
      } else if ((lead & 0xF8) == 0xF0) {
        need = 3, cp = lead & 0x07, min = 0x10000;
      }
      bool good = need != 0;
      for (size_t k = 1; good && k <= need; ++k) {
        if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) {
          good = false;
        } else {
          cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        }
      }
      if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
      if (good) {
        len = need + 1;
      } else {
        cp = 0xFFFD;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// "StringHelper::toInt": optional '-', decimal digits up to the first other
// character; a piece without a digit or outside the signed 32-bit range is
// rejected with the helper's own text.
int32_t parserToInt(std::string_view piece) {
  size_t i = 0;
  bool negative = false;
  if (i < piece.size() && piece[i] == '-') {
    negative = true;
    ++i;
  }
  if (i >= piece.size() || piece[i] < '0' || piece[i] > '9')
    throw PolicyRejection("StringHelper::toInt invalid argument");
  int64_t value = 0;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    value = value * 10 + (piece[i] - '0');
    if (value > int64_t{INT32_MAX} + 1) throw PolicyRejection("StringHelper::toInt out of range");
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) throw PolicyRejection("StringHelper::toInt out of range");
  return static_cast<int32_t>(value);
}

// Date-time text: six numbers separated by '-', ':' or 'T' (empty pieces
// dropped), stored without range checks. False when there are not six.
bool parserDateTime(std::string_view text, PolicyCalendarTime* out) {
  std::string_view pieces[6];
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == ':' || text[i] == 'T') {
      if (i > start) {
        if (count == 6) return false;
        pieces[count++] = text.substr(start, i - start);
      }
      start = i + 1;
    }
  }
  if (count != 6) return false;
  int32_t v[6];
  for (size_t i = 0; i < 6; ++i) v[i] = parserToInt(pieces[i]);
  *out = PolicyCalendarTime{};
  out->year = v[0] - 1900;
  out->month = v[1] - 1;
  out->day = v[2];
  out->hour = v[3];
  out->minute = v[4];
  out->second = v[5];
  out->daylight = -1;
  return true;
}

// The "dword" value of a cvalue: hexadecimal digits after an optional "0x",
// up to the first other character; the low 32 bits are kept.
uint32_t parserHexNumber(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    v = (v << 4) | d;
  }
  return v;
}

std::string_view nodeText(const pugi::xml_node& node) { return node.text().get(); }
std::string_view nodeName(const pugi::xml_node& node) { return node.name(); }

void parserSetU32(PolicyCondition& c, uint32_t v) { std::memcpy(c.value, &v, sizeof v); }
void parserSetU64(PolicyCondition& c, uint64_t v) { std::memcpy(c.value, &v, sizeof v); }
void parserSetRef(PolicyCondition& c, const BlobRef& r) { std::memcpy(c.value, &r, sizeof r); }

}  // namespace

// The work of one parse: the XML document walked element by element and the
// image appended item by item. Lives only inside PolicyParser::parse.
class PolicyDocumentCompiler {
 public:
  explicit PolicyDocumentCompiler(PolicyParser& parser) : parser_(parser), image_(parser.image_) {}
  void compile(const char* text, size_t length);

 private:
  // --- image writing ---
  uint64_t appendRaw(const void* data, size_t size);
  template <class T>
  uint64_t appendRecord(const T& record) {
    return appendRaw(&record, sizeof record);
  }
  template <class T>
  BlobRef appendArray(const std::vector<T>& items);
  BlobRef appendText16(std::string_view text, ParserCase caseMap = ParserCase::Keep);
  BlobRef appendText8(std::string_view text, ParserCase caseMap = ParserCase::Keep);
  std::string storedText(std::string_view text, ParserCase caseMap);
  BlobRef appendHexBytes(std::string_view text);

  // --- document level ---
  [[noreturn]] void reject(const std::string& text) { throw PolicyRejection(text); }
  void unknownElement(const char* what, std::string_view element, std::string_view rule);
  PolicyRule parseRule(const pugi::xml_node& rule);
  PolicyHostGroup parseHostGroup(const pugi::xml_node& group);
  PolicyAppGroup parseAppGroup(const pugi::xml_node& group);
  PolicyConnectorGroup parseConnectorGroup(const pugi::xml_node& group);
  PolicyAddressSpec parseAddressSpec(const pugi::xml_node& node);
  tagSIL_NETADDRESS_GENERIC parseAddressText(const std::string& text);

  // --- states and actions ---
  void parseStates(const pugi::xml_node& node, uint32_t depth);
  PolicyCondition conditionHead(const pugi::xml_node& node, uint32_t code, bool product);
  void parseSimpleCondition(const pugi::xml_node& node, uint32_t code);
  void parseProductConditions(const pugi::xml_node& node, uint32_t category);
  uint64_t parseSchedule(const pugi::xml_node& node);
  uint64_t parseKeyValue(const pugi::xml_node& node, std::string_view name);
  BlobRef parseAddressPairs(const pugi::xml_node& node);
  PolicyAddressPair parseAddressPair(const pugi::xml_node& addr);
  PolicyAction parseAction(const pugi::xml_node& node);
  uint64_t parseTrafficParams(const pugi::xml_node& node, uint32_t code);
  void parseHostList(const pugi::xml_node& node, std::vector<PolicyAddressPair>& into);
  BlobRef parseNumberList(const pugi::xml_node& node, const char* listName, const char* itemName);

  PolicyParser& parser_;
  std::vector<uint8_t>& image_;
  std::string ruleName_;
  std::vector<PolicyCondition> pendingConditions_;
};

// --- image writing -----------------------------------------------------------------------------

uint64_t PolicyDocumentCompiler::appendRaw(const void* data, size_t size) {
  const uint64_t offset = image_.size();
  const auto* bytes = static_cast<const uint8_t*>(data);
  image_.insert(image_.end(), bytes, bytes + size);
  image_.resize((image_.size() + 3) & ~size_t{3}, 0);
  return offset;
}

template <class T>
BlobRef PolicyDocumentCompiler::appendArray(const std::vector<T>& items) {
  if (items.empty()) return BlobRef{0, 0};
  uint64_t count = items.size();
  if (count > kPolicyMaxElements) {
    count = kPolicyMaxElements;
    krv::evt::report(krv::policy::EV_POLICY_TOO_MANY_ELEMENTS, kEvtLevelError);
  }
  return BlobRef{count, appendRaw(items.data(), count * sizeof(T))};
}

std::string PolicyDocumentCompiler::storedText(std::string_view text, ParserCase caseMap) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    } else if (caseMap == ParserCase::Upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (caseMap == ParserCase::Lower && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  const size_t keep = parserCutLength(s);
  if (keep != s.size()) {
    s.resize(keep);
    krv::evt::report(krv::policy::EV_POLICY_TOO_MANY_ELEMENTS, kEvtLevelError);
  }
  return s;
}

BlobRef PolicyDocumentCompiler::appendText16(std::string_view text, ParserCase caseMap) {
  if (text.empty()) return BlobRef{0, 0};
  std::u16string units = parserUtf8ToUtf16(storedText(text, caseMap));
  units.push_back(u'\0');
  return BlobRef{units.size(), appendRaw(units.data(), units.size() * sizeof(char16_t))};
}

BlobRef PolicyDocumentCompiler::appendText8(std::string_view text, ParserCase caseMap) {
  if (text.empty()) return BlobRef{0, 0};
  const std::string s = storedText(text, caseMap);
  return BlobRef{s.size() + 1, appendRaw(s.c_str(), s.size() + 1)};
}

// Hex text of apmac and binary cvalues: empty text gives no bytes; other text
// that decodes to no byte rejects the document.
BlobRef PolicyDocumentCompiler::appendHexBytes(std::string_view text) {
  if (text.empty()) return BlobRef{0, 0};
  const std::string s(text);
  const uint64_t n = hexDecode(HexDecodeOptions{s.c_str(), 0, 0, false}, nullptr, 0);
  if (n == 0) reject("Invalid Input");
  std::vector<uint8_t> bytes(n);
  if (hexDecode(HexDecodeOptions{s.c_str(), 0, 0, false}, bytes.data(), bytes.size()) != n) reject("Invalid Input");
  return appendArray(bytes);
}

void PolicyDocumentCompiler::unknownElement(const char* what, std::string_view element, std::string_view rule) {
  krv::evt::report(krv::policy::EV_POLICY_UNKNOWN_XML_ELEMENT, kEvtLevelError, what, element, rule,
                   parser_.policyName_);
}

// --- document level ------------------------------------------------------------------------------

void PolicyDocumentCompiler::compile(const char* text, size_t length) {
  image_.clear();
  parser_.policyName_.clear();
  parser_.featureFlags_ = 0;
  image_.reserve(length + sizeof(PolicyBlobHeader));
  image_.resize(sizeof(PolicyBlobHeader), 0);

  pugi::xml_document doc;
  const pugi::xml_parse_result loaded = doc.load_buffer(
      text ? text : "", text ? length : 0, pugi::parse_default | pugi::parse_trim_pcdata, pugi::encoding_auto);
  if (!loaded) {
    const char* description = loaded.description();
    krv::evt::report(krv::policy::EV_POLICY_PARSE_ERROR, kEvtLevelDebug, static_cast<uint32_t>(loaded.offset) & 0xFFFF,
                     static_cast<uint32_t>(loaded.status), description);
    std::vector<uint8_t>().swap(image_);
    parser_.errorText_ = description;
    return;
  }

  const pugi::xml_node root = doc.document_element();
  const std::string_view rootName = nodeName(root);
  std::vector<PolicyRule> rules;
  std::vector<PolicyHostGroup> hostGroups;
  std::vector<PolicyAppGroup> appGroups;
  std::vector<PolicyConnectorGroup> connectorGroups;

  if (rootName == "policy") {
    parser_.policyName_ = root.attribute("name").value();
    if (root.attribute("error").as_bool()) reject("Policy with error");
    for (const pugi::xml_node& child : root.children()) {
      const std::string_view name = nodeName(child);
      if (name == "rule") {
        ruleName_ = child.attribute("name").value();
        rules.push_back(parseRule(child));
        ruleName_.clear();
      } else if (name == "hostgroups") {
        for (const pugi::xml_node& g : child.children("group")) hostGroups.push_back(parseHostGroup(g));
      } else if (name == "applicationgroups") {
        for (const pugi::xml_node& g : child.children("applicationgroup")) appGroups.push_back(parseAppGroup(g));
      } else if (name == "connectorgroups") {
        for (const pugi::xml_node& g : child.children("connectorgroup")) {
          connectorGroups.push_back(parseConnectorGroup(g));
        }
      } else {
        unknownElement("unknown first-level element", name, kParserNotApplicable);
        reject("unknown first-level element: " + std::string(name));
      }
    }
  } else if (rootName == "rule") {
    parser_.policyName_ = root.attribute("name").value();
    ruleName_ = parser_.policyName_;
    rules.push_back(parseRule(root));
    ruleName_.clear();
  } else {
    krv::evt::report(krv::policy::EV_POLICY_UNKNOWN_XML_ELEMENT, kEvtLevelError, "unknown top-level element", rootName,
                     kParserNotApplicable, kParserNotApplicable);
    reject("unknown top-level element: " + std::string(rootName));
  }

  PolicyBlobHeader header{};
  header.rules = appendArray(rules);
  if (rules.empty()) parser_.policyName_ += " [empty]";
  header.hostGroups = appendArray(hostGroups);
  header.appGroups = appendArray(appGroups);
  header.connectorGroups = appendArray(connectorGroups);
  if (parser_.policyType_ != kPolicyTypeServerDocument && !appGroups.empty()) {
    reject("App Group not allowed in non-pushed policy");
  }
  header.name = appendText16(parser_.policyName_);
  header.totalLength = image_.size();
  header.policyType = parser_.policyType_;
  header.policyId = parser_.policyId_;
  header.classFlag = std::strcmp(root.attribute("class").value(), "nac") == 0 ? 1 : 0;
  header.featureFlags = parser_.featureFlags_;
  header.adIncluded = root.attribute("adIncluded").as_uint(0);
  header.adRemoved = root.attribute("adRemoved").as_uint(0);
  std::memcpy(image_.data(), &header, sizeof header);
}

PolicyRule PolicyDocumentCompiler::parseRule(const pugi::xml_node& node) {
  if (node.attribute("error").as_bool()) reject("rule with error");
  PolicyRule rule{};
  rule.name = appendText16(node.attribute("name").value());
  rule.limit = appendText16(node.attribute("limit").value());
  // A priority beyond 32 bits is refused rather than cut to the largest
  // one, where the administrator's order would be lost.
  const unsigned long long priority = node.attribute("priority").as_ullong(100);
  if (priority > UINT32_MAX) reject("rule priority out of range");
  rule.priority = static_cast<uint32_t>(priority);
  pendingConditions_.clear();
  if (const pugi::xml_node states = node.child("states")) parseStates(states, 0);
  std::vector<PolicyAction> actions;
  for (const pugi::xml_node& a : node.child("actions").children()) actions.push_back(parseAction(a));
  rule.conditions = appendArray(pendingConditions_);
  rule.actions = appendArray(actions);
  pendingConditions_.clear();
  return rule;
}

PolicyHostGroup PolicyDocumentCompiler::parseHostGroup(const pugi::xml_node& node) {
  const std::string_view id = parserTrim(node.attribute("id").value());
  if (id.empty()) reject("parsing hostgroup");
  PolicyHostGroup group{};
  group.id = appendText8(id);

  std::vector<std::string_view> kept;
  std::vector<BlobRef> names;
  const std::string_view nameText = nodeText(node.child("names"));
  for (size_t start = 0; start <= nameText.size();) {
    size_t end = nameText.find(';', start);
    if (end == std::string_view::npos) end = nameText.size();
    const std::string_view piece = nameText.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    bool seen = false;
    for (std::string_view k : kept) seen = seen || parserEqualsNoCase(k, piece);
    if (seen) continue;
    kept.push_back(piece);
    names.push_back(appendText8(piece));
  }
  group.names = appendArray(names);

  std::vector<tagSIL_NETADDRESS_GENERIC> addresses;
  const std::string_view addressText = nodeText(node.child("addresses"));
  for (size_t start = 0; start <= addressText.size();) {
    size_t end = addressText.find(';', start);
    if (end == std::string_view::npos) end = addressText.size();
    const std::string piece(addressText.substr(start, end - start));
    start = end + 1;
    if (!piece.empty()) addresses.push_back(parseAddressText(piece));
  }
  group.addresses = appendArray(addresses);
  return group;
}

PolicyAppGroup PolicyDocumentCompiler::parseAppGroup(const pugi::xml_node& node) {
  const std::string id(parserTrim(node.attribute("id").value()));
  if (id.empty()) reject("No id on app group");
  PolicyAppGroup group{};
  group.id = guidFromString(id.c_str());
  group.defaultFlag = parseBoolKeyword(node.attribute("default").value());
  group.connectorGroup = guidFromString(std::string(parserTrim(node.attribute("connectorgroup").value())).c_str());
  group.name = appendText8(nodeText(node.child("name")));

  std::vector<PolicyAppSegment> addressSegments;
  std::vector<PolicyAppSegment> otherSegments;
  for (const pugi::xml_node& s : node.child("segments").children("segment")) {
    PolicyAppSegment segment{};
    segment.address = parseAddressSpec(s);
    segment.protocol = ipProtocolFromName(s.child("protocol").text().get());
    (segment.address.kind == kPolicyAddressKindAddress ? addressSegments : otherSegments).push_back(segment);
  }
  addressSegments.insert(addressSegments.end(), otherSegments.begin(), otherSegments.end());
  group.segments = appendArray(addressSegments);
  return group;
}

PolicyConnectorGroup PolicyDocumentCompiler::parseConnectorGroup(const pugi::xml_node& node) {
  const std::string id(parserTrim(node.attribute("id").value()));
  if (id.empty()) reject("No id on connector group");
  PolicyConnectorGroup group{};
  group.id = guidFromString(id.c_str());
  group.name = appendText8(nodeText(node.child("name")));
  return group;
}

tagSIL_NETADDRESS_GENERIC PolicyDocumentCompiler::parseAddressText(const std::string& text) {
  tagSIL_NETADDRESS_GENERIC address{};
  if (failed(silAddressParse(text.data(), text.size(), &address, 0))) {
    reject("silParse failed on address \"" + text + "\"");
  }
  return address;
}

PolicyAddressSpec PolicyDocumentCompiler::parseAddressSpec(const pugi::xml_node& node) {
  PolicyAddressSpec spec{};
  std::vector<PolicyPortRange> ports;
  const uint16_t maxPort = static_cast<uint16_t>(node.child("maxport").text().as_uint(0));
  if (maxPort != 0) {
    ports.push_back({static_cast<uint16_t>(node.child("port").text().as_uint(0)), maxPort});
  } else {
    for (const pugi::xml_node& p : node.children("port")) {
      const auto v = static_cast<uint16_t>(p.text().as_uint(0));
      ports.push_back({v, v});
    }
    for (const pugi::xml_node& r : node.children("portRange")) {
      ports.push_back({static_cast<uint16_t>(r.child("min").text().as_uint(0)),
                       static_cast<uint16_t>(r.child("max").text().as_uint(0))});
    }
  }
  spec.ports = appendArray(ports);

  const std::string_view dn = nodeText(node.child("dn"));
  const std::string_view hostGroup = nodeText(node.child("hostgroup"));
  if (!dn.empty()) {
    spec.kind = kPolicyAddressKindName;
    spec.text = appendText8(dn, ParserCase::Lower);
  } else if (!hostGroup.empty()) {
    spec.kind = kPolicyAddressKindHostGroup;
    spec.text = appendText8(hostGroup);
  } else {
    spec.kind = kPolicyAddressKindAddress;
    std::string text(nodeText(node.child("ip")));
    std::string_view suffix = nodeText(node.child("mask"));
    if (suffix.empty()) suffix = nodeText(node.child("prefix"));
    if (!suffix.empty()) text.append("/").append(suffix);
    if (!text.empty()) spec.address = parseAddressText(text);
  }
  return spec;
}

// --- states --------------------------------------------------------------------------------------

PolicyCondition PolicyDocumentCompiler::conditionHead(const pugi::xml_node& node, uint32_t code, bool product) {
  PolicyCondition c{};
  c.code = code;
  c.op = lookupKeyword(nodeText(node.child("compare")), kPolicyOperatorWords);
  if (c.op == kPolicyOpNone) {
    switch (code) {
      case kPolicyCondInterface:
      case kPolicyCondApSsid:
      case kPolicyCondDomain:
      case kPolicyCondFriendlyName:
      case kPolicyCondInterfacePnpHwId:
        c.op = kPolicyOpContains;
        break;
      case kPolicyCondSpeed:
        c.op = kPolicyOpLt;
        break;
      case kPolicyCondUnreach:
      case kPolicyCondReach:
        c.op = kPolicyOpGeq;
        break;
      default:
        c.op = kPolicyOpEq;
        break;
    }
  }
  c.anyInterface = !product && node.attribute("anyinterface").as_bool() ? 1 : 0;
  return c;
}

void PolicyDocumentCompiler::parseStates(const pugi::xml_node& node, uint32_t depth) {
  for (const pugi::xml_node& child : node.children()) {
    const std::string_view name = nodeName(child);
    const uint32_t code = lookupKeyword(name, kPolicyConditionWords);
    switch (code) {
      case 0:
        unknownElement("unknown state element", nodeName(node), ruleName_);
        reject("unknown state element");
      case kPolicyGroupAnd:
      case kPolicyGroupList:
        if (depth >= kParserMaxStateNesting) reject("states nested too deeply");
        parseStates(child, depth + 1);
        break;
      case kPolicyCondAndNotOpen: {
        if (depth >= kParserMaxStateNesting) reject("states nested too deeply");
        PolicyCondition open = conditionHead(child, kPolicyCondAndNotOpen, false);
        PolicyCondition close = open;
        close.code = kPolicyCondAndNotClose;
        pendingConditions_.push_back(open);
        parseStates(child, depth + 1);
        pendingConditions_.push_back(close);
        break;
      }
      case kPolicyGroupAntivirus:
        parseProductConditions(child, kPolicyProductCategoryAntivirus);
        break;
      case kPolicyGroupAntispyware:
        parseProductConditions(child, kPolicyProductCategoryAntispyware);
        break;
      case kPolicyGroupFirewall:
        parser_.featureFlags_ |= kPolicyFeatureFirewall;
        parseProductConditions(child, kPolicyProductCategoryFirewall);
        break;
      default:
        parseSimpleCondition(child, code);
        break;
    }
  }
}

void PolicyDocumentCompiler::parseSimpleCondition(const pugi::xml_node& node, uint32_t code) {
  PolicyCondition c = conditionHead(node, code, false);
  switch (code) {
    case kPolicyCondDateTime:
      parserSetU64(c, parseSchedule(node));
      break;
    case kPolicyCondOs: {
      PolicyOsVersion os{};
      os.platform = lookupKeyword(nodeText(node.child("platform")), kPolicyPlatformWords);
      os.architecture = lookupKeyword(nodeText(node.child("architecture")), kPolicyArchitectureWords);
      os.processor = lookupKeyword(nodeText(node.child("processor")), kPolicyProcessorWords);
      const pugi::xml_node version = node.child("version");
      os.major = version.child("major").text().as_uint(0xFFFFFFFF);
      os.minor = version.child("minor").text().as_uint(0xFFFFFFFF);
      os.build = version.child("build").text().as_uint(0xFFFFFFFF);
      parserSetU64(c, appendRecord(os));
      break;
    }
    case kPolicyCondClientVersion: {
      const pugi::xml_node version = node.child("version");
      const PolicyClientVersion v{version.child("major").text().as_uint(0xFFFFFFFF),
                                  version.child("minor").text().as_uint(0xFFFFFFFF),
                                  version.child("build").text().as_uint(0xFFFFFFFF)};
      parserSetU64(c, appendRecord(v));
      break;
    }
    case kPolicyCondNacComplianceTrigger:
      parserSetU32(c, node.child("level").text().as_uint(0));
      break;
    case kPolicyCondServicePack:
    case kPolicyCondSubplatform:
    case kPolicyCondPatchInstalled:
    case kPolicyCondFileName:
      parserSetRef(c, appendText16(nodeText(node.child("value"))));
      break;
    case kPolicyCondProcessName:
      parserSetRef(c, appendText16(nodeText(node.child("value")), ParserCase::Upper));
      break;
    case kPolicyCondUnreach:
    case kPolicyCondReach:
    case kPolicyCondInterfaceType:
      parserSetU32(c, node.text().as_uint(0));
      break;
    case kPolicyCondSpeed:
      parserSetU64(c, node.text().as_ullong(0));
      break;
    case kPolicyCondAutoUpdate:
    case kPolicyCondBattery:
      parserSetU32(c, node.child("value").text().as_uint(0));
      break;
    case kPolicyCondApSsid:
      parser_.featureFlags_ |= kPolicyFeatureAccessPoint;
      [[fallthrough]];
    case kPolicyCondInterface:
    case kPolicyCondDomain:
    case kPolicyCondFriendlyName:
    case kPolicyCondInterfacePnpHwId:
      parserSetRef(c, appendText16(nodeText(node.child("keyword"))));
      break;
    case kPolicyCondApMac:
      parser_.featureFlags_ |= kPolicyFeatureAccessPoint;
      parserSetRef(c, appendHexBytes(nodeText(node)));
      break;
    case kPolicyCondInterfaceCost:
    case kPolicyCondIsVnic:
    case kPolicyCondApSecurity:
    case kPolicyCondAttended:
    case kPolicyCondConnected:
      parserSetU32(c, parseBoolKeyword(nodeText(node)));
      break;
    case kPolicyCondGatewayAddress:
    case kPolicyCondPop:
    case kPolicyCondWins:
    case kPolicyCondDns:
      parserSetRef(c, parseAddressPairs(node));
      break;
    case kPolicyCondRegistryKey:
      parserSetU64(c, parseKeyValue(node, nodeText(node.child("key"))));
      break;
    case kPolicyCondExtCondition:
    case kPolicyCondServerExternal:
      parserSetU64(c, parseKeyValue(node, nodeText(node.child("name"))));
      break;
    default:  // any, roamed: no value
      break;
  }
  pendingConditions_.push_back(c);
}

void PolicyDocumentCompiler::parseProductConditions(const pugi::xml_node& node, uint32_t category) {
  for (const pugi::xml_node& child : node.children()) {
    const uint32_t property = lookupKeyword(nodeName(child), kPolicyProductPropertyWords);
    if (property == 0) {
      unknownElement("unknown nac state", nodeName(node), ruleName_);
      reject("unknown nac state");
    }
    switch (property) {
      case kPolicyPropRunning:
        parser_.featureFlags_ |= kPolicyFeatureProductRunning;
        break;
      case kPolicyPropThreatFree:
        parser_.featureFlags_ |= kPolicyFeatureThreatFree;
        break;
      case kPolicyPropVirusDefVersion:
      case kPolicyPropVirusDefUpdate:
        parser_.featureFlags_ |= kPolicyFeatureVirusDefinitions;
        break;
      case kPolicyPropLastScan:
        parser_.featureFlags_ |= kPolicyFeatureLastScan;
        break;
      default:
        break;
    }
    PolicyCondition c = conditionHead(child, category * 256 + property, true);
    const pugi::xml_node value = child.child("value");
    switch (property) {
      case kPolicyPropInstalled:
      case kPolicyPropRunning:
      case kPolicyPropThreatFree:
        parserSetU32(c, parseBoolKeyword(nodeText(value)));
        break;
      case kPolicyPropBrand:
      case kPolicyPropProduct:
      case kPolicyPropVersion:
      case kPolicyPropVirusDefVersion:
        parserSetRef(c, appendText16(nodeText(value)));
        break;
      default: {  // virusdefupdate, lastscan
        PolicyDateValue date{};
        date.kind = lookupKeyword(nodeText(child.child("type")), kPolicyDateKindWords);
        if (date.kind == 1) {
          if (!parserDateTime(nodeText(value), &date.date)) reject("date parse failed");
        } else {
          date.relative = value.text().as_uint(0);
        }
        parserSetU64(c, appendRecord(date));
        break;
      }
    }
    pendingConditions_.push_back(c);
  }
}

uint64_t PolicyDocumentCompiler::parseSchedule(const pugi::xml_node& node) {
  PolicySchedule s{};
  const std::string_view start = nodeText(node.child("startDateTime"));
  if (!start.empty() && !parserDateTime(start, &s.start)) reject("parsing start time");
  const std::string_view end = nodeText(node.child("endDateTime"));
  if (!end.empty() && !parserDateTime(end, &s.end)) reject("parsing end time");

  const auto weekdayMask = [](const pugi::xml_node& n) {
    static constexpr const char* kDays[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    uint32_t mask = 0;
    for (uint32_t d = 0; d < 7; ++d) {
      if (n.attribute(kDays[d]).as_bool()) mask |= 1u << d;
    }
    return mask;
  };
  const auto ordinal = [](const pugi::xml_node& n) {
    return static_cast<int32_t>(lookupKeyword(n.attribute("weekdayOfMonth").value(), kPolicyWeekdayOrdinalWords));
  };
  const pugi::xml_node recurrence = node.child("recurrence");
  if (const pugi::xml_node r = recurrence.child("minutely")) {
    s.recurrence = kPolicyRecurMinutely, s.frequency = r.attribute("minuteFrequency").as_uint(0);
  }
  if (const pugi::xml_node r = recurrence.child("hourly")) {
    s.recurrence = kPolicyRecurHourly, s.frequency = r.attribute("hourFrequency").as_uint(0);
  }
  if (const pugi::xml_node r = recurrence.child("daily")) {
    s.recurrence = kPolicyRecurDaily, s.frequency = r.attribute("dayFrequency").as_uint(0);
  }
  if (const pugi::xml_node r = recurrence.child("weekly")) {
    s.recurrence = kPolicyRecurWeekly, s.frequency = r.attribute("weekFrequency").as_uint(0);
    s.weekdayMask = weekdayMask(r);
  }
  if (const pugi::xml_node r = recurrence.child("monthlyByDay")) {
    s.recurrence = kPolicyRecurMonthly, s.frequency = r.attribute("monthFrequency").as_uint(0);
    s.weekdayOfMonth = ordinal(r);
    s.weekdayMask = weekdayMask(r);
  }
  if (const pugi::xml_node r = recurrence.child("monthly")) {
    s.recurrence = kPolicyRecurMonthly, s.frequency = r.attribute("monthFrequency").as_uint(0);
    s.dayOfMonth = r.attribute("day").as_uint(0);
  }
  if (const pugi::xml_node r = recurrence.child("yearlyByDay")) {
    s.recurrence = kPolicyRecurYearly, s.frequency = r.attribute("yearFrequency").as_uint(0);
    s.weekdayOfMonth = ordinal(r);
  }
  if (const pugi::xml_node r = recurrence.child("yearly")) {
    s.recurrence = kPolicyRecurYearly, s.frequency = r.attribute("yearFrequency").as_uint(0);
  }
  return appendRecord(s);
}

uint64_t PolicyDocumentCompiler::parseKeyValue(const pugi::xml_node& node, std::string_view name) {
  PolicyKeyValue kv{};
  kv.name = appendText16(name);
  const pugi::xml_node cvalue = node.child("cvalue");
  if (!cvalue) {
    kv.valueType = kPolicyValueNone;
  } else {
    kv.valueType = lookupKeyword(cvalue.attribute("valuetype").value(), kPolicyValueTypeWords);
    const std::string_view text = nodeText(cvalue);
    BlobRef ref{0, 0};
    switch (kv.valueType) {
      case kPolicyValueDword: {
        const uint32_t v = parserHexNumber(text);
        std::memcpy(kv.value, &v, sizeof v);
        break;
      }
      case kPolicyValueString:
        ref = appendText16(text);
        std::memcpy(kv.value, &ref, sizeof ref);
        break;
      case kPolicyValueBinary:
        ref = appendHexBytes(text);
        std::memcpy(kv.value, &ref, sizeof ref);
        break;
      default:
        reject("unknown key-value type");
    }
  }
  return appendRecord(kv);
}

BlobRef PolicyDocumentCompiler::parseAddressPairs(const pugi::xml_node& node) {
  std::vector<PolicyAddressPair> pairs;
  for (const pugi::xml_node& a : node.children("addr")) pairs.push_back(parseAddressPair(a));
  return appendArray(pairs);
}

PolicyAddressPair PolicyDocumentCompiler::parseAddressPair(const pugi::xml_node& addr) {
  PolicyAddressPair pair{};
  pair.remote = parseAddressSpec(addr.child("remaddr"));
  pair.local = parseAddressSpec(addr.child("lcladdr"));
  pair.protocol = ipProtocolFromName(addr.child("protocol").text().get());
  return pair;
}

// --- actions -------------------------------------------------------------------------------------

PolicyAction PolicyDocumentCompiler::parseAction(const pugi::xml_node& node) {
  const std::string_view name = nodeName(node);
  PolicyAction a{};
  a.code = lookupActionKeyword(name);
  uint64_t value = 0;
  switch (a.code) {
    case 0:
      unknownElement("unknown action", name, ruleName_);
      reject("Action not found: \"" + std::string(name) + "\"");
    case kPolicyActionBlock:
    case kPolicyActionDisconnect:
    case kPolicyActionAllow:
    case kPolicyActionSwg:
    case kPolicyActionPassthru:
    case kPolicyActionAllowThru:
    case kPolicyActionServiceParams:
      a.kind = kPolicyParamTraffic;
      value = parseTrafficParams(node, a.code);
      break;
    case kPolicyActionRoute: {
      a.kind = kPolicyParamAddress;
      const PolicyAddressSpec spec = parseAddressSpec(node);
      value = appendRecord(spec);
      break;
    }
    case kPolicyActionInterfaceBias:
      a.kind = kPolicyParamEnum;
      value = lookupKeyword(nodeText(node), kPolicyPreferenceWords);
      parser_.featureFlags_ |= kPolicyFeatureInterfaceBias;
      break;
    case kPolicyActionOverride:
      a.kind = kPolicyParamNumber;
      value = node.text().as_ullong(0);
      break;
    case kPolicyActionLaunch: {
      a.kind = kPolicyParamLaunch;
      PolicyLaunchParams launch{};
      launch.one = 1;
      launch.once = node.attribute("once").as_bool() ? 1 : 0;
      launch.command = appendText16(nodeText(node.child("command")));
      value = appendRecord(launch);
      break;
    }
    case kPolicyActionLocalPrint:
      parser_.featureFlags_ |= kPolicyFeatureLocalPrint;
      [[fallthrough]];
    case kPolicyActionBypass:
      a.kind = kPolicyParamBoolean;
      value = parseBoolKeyword(nodeText(node));
      break;
    case kPolicyActionNacCompliance: {
      a.kind = kPolicyParamNac;
      PolicyNacParams nac{};
      nac.level = node.child("level").text().as_uint(0);
      nac.description = appendText16(nodeText(node.child("desc")));
      nac.balloon = parseBoolKeyword(nodeText(node.child("balloon")));
      value = appendRecord(nac);
      break;
    }
    case kPolicyActionLaunchDiagnostics:
    case kPolicyActionLaunchBandwidthTest: {
      a.kind = kPolicyParamComment;
      const BlobRef comment = appendText16(nodeText(node.child("commenttext")));
      value = comment.count;
      a.extra = comment.offset;
      break;
    }
    case kPolicyActionFlowData:
      a.kind = kPolicyParamEnum;
      value = lookupKeyword(nodeText(node), kPolicyFlowDataWords);
      break;
    default:  // hide, disableroaming / noroam, reauthuser
      a.kind = kPolicyParamNone;
      break;
  }
  a.value = value;
  return a;
}

uint64_t PolicyDocumentCompiler::parseTrafficParams(const pugi::xml_node& node, uint32_t code) {
  PolicyTrafficParams p{};

  std::vector<BlobRef> apps;
  for (const pugi::xml_node& app : node.child("apps").children("app")) {
    const std::string_view text = nodeText(app);
    if (!text.empty()) apps.push_back(appendText16(text, ParserCase::Upper));
  }
  p.applications = appendArray(apps);

  const std::string appGroup(nodeText(node.child("applicationgroup")));
  if (!appGroup.empty()) p.appGroup = guidFromString(appGroup.c_str());

  std::vector<PolicyAddressPair> include;
  std::vector<PolicyAddressPair> waiting;
  std::vector<PolicyAddressPair> exclude;
  for (const pugi::xml_node& a : node.child("addrs").children("addr")) {
    const PolicyAddressPair pair = parseAddressPair(a);
    (pair.remote.kind == kPolicyAddressKindAddress ? include : waiting).push_back(pair);
  }
  for (const pugi::xml_node& a : node.child("excludeaddrs").children("addr")) exclude.push_back(parseAddressPair(a));
  for (const pugi::xml_node& groups : node.children("domaingroups")) {
    for (const pugi::xml_node& hostGroups : groups.children("hostGroups")) {
      for (const pugi::xml_node& id : hostGroups.children("id")) {
        PolicyAddressPair pair{};
        pair.remote.kind = kPolicyAddressKindHostGroup;
        pair.remote.text = appendText8(nodeText(id));
        waiting.push_back(pair);
      }
    }
    for (const pugi::xml_node& hosts : groups.children("hosts")) parseHostList(hosts, waiting);
    for (const pugi::xml_node& hosts : groups.children("excludehosts")) parseHostList(hosts, exclude);
  }
  include.insert(include.end(), waiting.begin(), waiting.end());
  p.include = appendArray(include);
  p.exclude = appendArray(exclude);

  if (const pugi::xml_node reputation = node.child("reputation")) {
    parser_.featureFlags_ |= kPolicyFeatureReputation;
    p.risks = parseNumberList(reputation, "risks", "risk");
    p.categories = parseNumberList(reputation, "categories", "category");
    p.categoryGroups = parseNumberList(reputation, "categoryGroups", "categoryGroup");
  }

  if (code == kPolicyActionServiceParams || node.attribute("hasServiceParams").as_bool()) {
    const auto childUint = [&node](const char* name, uint32_t def) { return node.child(name).text().as_uint(def); };
    p.noServiceParams = 0;
    p.forceFlush = childUint("forceflush", 0);
    p.tcpForceFlush = childUint("tcpforceflush", 0);
    p.expiryTime = childUint("expirytime", 10000);
    p.typeOfService = childUint("typeofservice", 0);
    p.qosPriority = childUint("qospriority", 5);
    p.enableRtqor = childUint("enableRTQOR", 0);
    p.fecMaxN = childUint("fecMaxN", 6);
    p.fecMaxK = childUint("fecMaxK", 3);
    p.parityCoalTime = childUint("parityCoalTime", 50);
    p.autoBdOptBytes = childUint("autoBdOptBytes", 100);
  } else {
    p.noServiceParams = 1;
  }

  if (const pugi::xml_node balloon = node.child("balloon")) {
    p.balloonPresent = 1;
    p.balloonOnce = balloon.attribute("once").as_bool() ? 1 : 0;
    p.balloonMessage = appendText16(nodeText(balloon.child("message")));
  }

  if (code == kPolicyActionSwg) {
    const pugi::xml_node profile = node.child("swgprofile");
    p.swgProfile = appendText16(nodeText(profile));
    const uint32_t fallback = lookupActionKeyword(profile.attribute("fallback").value());
    if (fallback == kPolicyActionBlock || fallback == kPolicyActionAllow || fallback == kPolicyActionSwg ||
        fallback == kPolicyActionPassthru) {
      p.swgFallback = fallback;
    }
    parser_.featureFlags_ |= kPolicyFeatureWebGateway;
  }
  return appendRecord(p);
}

// Every dn of the element first, then every ipaddr.
void PolicyDocumentCompiler::parseHostList(const pugi::xml_node& node, std::vector<PolicyAddressPair>& into) {
  for (const pugi::xml_node& dn : node.children("dn")) {
    PolicyAddressPair pair{};
    pair.remote.kind = kPolicyAddressKindName;
    pair.remote.text = appendText8(nodeText(dn), ParserCase::Lower);
    into.push_back(pair);
  }
  for (const pugi::xml_node& ip : node.children("ipaddr")) {
    PolicyAddressPair pair{};
    pair.remote = parseAddressSpec(ip);
    into.push_back(pair);
  }
}

BlobRef PolicyDocumentCompiler::parseNumberList(const pugi::xml_node& node, const char* listName,
                                                const char* itemName) {
  std::vector<uint32_t> numbers;
  for (const pugi::xml_node& n : node.child(listName).children(itemName)) numbers.push_back(n.text().as_uint(0));
  return appendArray(numbers);
}

// --- parser ----------------------------------------------------------------------------------------

RulesetParser::~RulesetParser() = default;
PolicyParser::~PolicyParser() = default;

std::unique_ptr<PolicyParser> PolicyParser::create(const char* text, size_t length, uint32_t policyType,
                                                   uint32_t policyId) {
  std::unique_ptr<PolicyParser> parser(new (std::nothrow) PolicyParser(policyType, policyId));
  if (parser) parser->parse(text, length);
  return parser;
}

void PolicyParser::parse(const char* text, size_t length) {
  try {
    PolicyDocumentCompiler compiler(*this);
    compiler.compile(text, length);
  } catch (const std::exception& e) {
    reject(e.what());  // while the exception, and so its text, still lives
  } catch (...) {
    reject(nullptr);
  }
}

// The document is rejected: no image, the reason as the error text. Nothing
// here throws; a text that cannot be copied becomes the short fallback,
// which needs no allocation.
void PolicyParser::reject(const char* reason) noexcept {
  std::vector<uint8_t>().swap(image_);
  try {
    errorText_ = reason && *reason ? reason : kParserInternalError;
  } catch (...) {
    errorText_ = kParserInternalError;
  }
  krv::evt::report(krv::policy::EV_POLICY_EXCEPTION, kEvtLevelError, policyName_, errorText_);
  policyName_.clear();
  featureFlags_ = 0;
}

std::vector<uint8_t> PolicyParser::parseDocuments(const char* buffer, size_t length) {
  try {
    std::vector<std::unique_ptr<PolicyParser>> parsers;
    size_t pos = 0;
    while (buffer && pos < length) {
      const void* nul = std::memchr(buffer + pos, 0, length - pos);
      const size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - buffer) : length;
      if (end > pos) {
        std::unique_ptr<PolicyParser> parser = create(buffer + pos, end - pos, kPolicyTypeServerDocument, 0);
        if (!parser || !parser->errorText().empty()) return {};
        parsers.push_back(std::move(parser));
      }
      pos = end + 1;
    }
    return concatPolicyBlobs(parsers);
  } catch (...) {
    return {};
  }
}

std::vector<uint8_t> concatPolicyBlobs(const std::vector<std::unique_ptr<PolicyParser>>& parsers) {
  try {
    size_t total = 0;
    for (const auto& p : parsers) {
      if (p && p->errorText().empty()) total += p->image().size();
    }
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const auto& p : parsers) {
      if (p && p->errorText().empty()) out.insert(out.end(), p->image().begin(), p->image().end());
    }
    return out;
  } catch (...) {
    return {};
  }
}

// --- web-gateway built-in ---------------------------------------------------------------------------

namespace {

class ParserStringWriter final : public pugi::xml_writer {
 public:
  explicit ParserStringWriter(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override { out_.append(static_cast<const char*>(data), size); }

 private:
  std::string& out_;
};

}  // namespace

std::string policyDocumentAddWebGatewayHosts(std::string_view document, const std::vector<std::string>& hosts,
                                             const std::vector<std::string>& excludeHosts) {
  try {
    pugi::xml_document doc;
    const pugi::xml_parse_result loaded =
        doc.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_auto);
    if (!loaded) return {};
    const pugi::xml_node groups = doc.child("policy").child("rule").child("actions").child("swg").child("domaingroups");
    if (!groups) return {};
    const auto addNames = [](pugi::xml_node into, const std::vector<std::string>& names) {
      if (!into) return;
      for (const std::string& n : names) into.append_child("dn").append_child(pugi::node_pcdata).set_value(n.c_str());
    };
    addNames(groups.child("hosts"), hosts);
    addNames(groups.child("excludehosts"), excludeHosts);
    std::string out;
    ParserStringWriter writer(out);
    doc.save(writer, "\t", pugi::format_default, loaded.encoding);
    return out;
  } catch (...) {
    return {};
  }
}
