// The compiled policy image (PolicyBlob): one contiguous, position-independent
// byte image per policy document, holding its rules with their conditions and
// actions, and its host, application and connector groups. Every
// variable-length item is located by a BlobRef (u64 count, u64 offset from
// the image start); several images travel concatenated, each starting with
// its own header whose first word is its total length.
//
// The layout is a binary format: little-endian, items appended at the end of
// the image and padded with zeros to a multiple of 4, so 64-bit fields may lie
// at offsets of the form 8k + 4. The records below are packed to 4 bytes and
// every size is asserted; 64-bit fields that a reader takes from raw bytes are
// read with memcpy (policyLoadU64 and the BlobRef readers).
//
// The parser (policy/image) writes images, the policy store (policy/store)
// copies, validates, keeps and releases them, and every reader walks them in
// place through the bounded readers at the end of this header. Owned by the
// policy engine; light enough for any layer to include.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/ip/address.h"
#include "shared/guid.h"

static_assert(std::endian::native == std::endian::little, "the policy image is read in place as little-endian");

// --- vocabulary numbers stored in the image ----------------------------------------------

// Policy types (header offset 20).
constexpr uint32_t kPolicyTypeBuiltin = 2;         // built-in and system policies, the data-gateway policy
constexpr uint32_t kPolicyTypePassthruList = 3;    // server-pushed passthrough list
constexpr uint32_t kPolicyTypeBlockList = 4;       // server-pushed block list
constexpr uint32_t kPolicyTypeServerDocument = 6;  // server-pushed XML document

// Policy ids of the built-in policies (header offset 24).
constexpr uint32_t kPolicyIdPinResetPassthru = 0x80000001;
constexpr uint32_t kPolicyIdLogonTrafficPassthru = 0x80000002;
constexpr uint32_t kPolicyIdWebGatewayInternal = 0x80000003;
constexpr uint32_t kPolicyIdMetaDns = 0x80000005;

// PolicyFeatureFlags (header offset 32), OR-ed over the document.
constexpr uint32_t kPolicyFeatureAccessPoint = 0x1;        // apssid or apmac condition
constexpr uint32_t kPolicyFeatureReputation = 0x2;         // traffic action with a reputation element
constexpr uint32_t kPolicyFeatureLocalPrint = 0x4;         // lclprint action
constexpr uint32_t kPolicyFeatureInterfaceBias = 0x10;     // ifacebias action
constexpr uint32_t kPolicyFeatureNacVerbose = 0x20;        // set by the store for NAC-class images
constexpr uint32_t kPolicyFeatureProductRunning = 0x40;    // running or realtimeprot property
constexpr uint32_t kPolicyFeatureVirusDefinitions = 0x80;  // virusdefversion or virusdefupdate property
constexpr uint32_t kPolicyFeatureLastScan = 0x100;         // lastscan property
constexpr uint32_t kPolicyFeatureThreatFree = 0x200;       // threatfree property
constexpr uint32_t kPolicyFeatureFirewall = 0x400;         // firewall element
constexpr uint32_t kPolicyFeatureWebGateway = 0x800;       // swg action

// PolicyOperator (condition offset 8).
constexpr uint32_t kPolicyOpNone = 0;  // the condition's own default applies
constexpr uint32_t kPolicyOpEq = 1;
constexpr uint32_t kPolicyOpNeq = 2;
constexpr uint32_t kPolicyOpLt = 3;
constexpr uint32_t kPolicyOpLeq = 4;
constexpr uint32_t kPolicyOpGt = 5;
constexpr uint32_t kPolicyOpGeq = 6;
constexpr uint32_t kPolicyOpPresent = 7;
constexpr uint32_t kPolicyOpNotPresent = 8;
constexpr uint32_t kPolicyOpContains = 9;
constexpr uint32_t kPolicyOpNotContains = 10;
constexpr uint32_t kPolicyOpWildcard = 11;

// PolicyConditionCode (condition offset 4): the high byte is the category.
constexpr uint32_t kPolicyCondAny = 0x101;
constexpr uint32_t kPolicyCondDateTime = 0x102;
constexpr uint32_t kPolicyCondOs = 0x103;
constexpr uint32_t kPolicyCondClientVersion = 0x104;  // "zan"
constexpr uint32_t kPolicyCondNacComplianceTrigger = 0x105;
constexpr uint32_t kPolicyCondServicePack = 0x106;
constexpr uint32_t kPolicyCondSubplatform = 0x107;
constexpr uint32_t kPolicyCondAndNotOpen = 0x108;
constexpr uint32_t kPolicyCondAndNotClose = 0x109;
constexpr uint32_t kPolicyCondUnreach = 0x201;
constexpr uint32_t kPolicyCondReach = 0x202;
constexpr uint32_t kPolicyCondGatewayAddress = 0x203;  // "qorgwsaddr"
constexpr uint32_t kPolicyCondSpeed = 0x301;
constexpr uint32_t kPolicyCondInterface = 0x302;
constexpr uint32_t kPolicyCondApSsid = 0x303;
constexpr uint32_t kPolicyCondApMac = 0x304;
constexpr uint32_t kPolicyCondPop = 0x305;
constexpr uint32_t kPolicyCondWins = 0x306;
constexpr uint32_t kPolicyCondDns = 0x307;
constexpr uint32_t kPolicyCondDomain = 0x308;
constexpr uint32_t kPolicyCondFriendlyName = 0x309;
constexpr uint32_t kPolicyCondInterfaceCost = 0x30A;
constexpr uint32_t kPolicyCondInterfacePnpHwId = 0x30B;
constexpr uint32_t kPolicyCondInterfaceType = 0x30C;
constexpr uint32_t kPolicyCondIsVnic = 0x30D;
constexpr uint32_t kPolicyCondApSecurity = 0x30E;
constexpr uint32_t kPolicyCondRoamed = 0x30F;
constexpr uint32_t kPolicyCondPatchInstalled = 0x702;
constexpr uint32_t kPolicyCondProcessName = 0x801;
constexpr uint32_t kPolicyCondFileName = 0x901;
constexpr uint32_t kPolicyCondRegistryKey = 0xA01;
constexpr uint32_t kPolicyCondExtCondition = 0xB01;
constexpr uint32_t kPolicyCondAutoUpdate = 0xC01;
constexpr uint32_t kPolicyCondAttended = 0xD01;
constexpr uint32_t kPolicyCondConnected = 0xD02;
constexpr uint32_t kPolicyCondBattery = 0xE01;
constexpr uint32_t kPolicyCondServerExternal = 0x1001;
// Groups (category 15): never stored.
constexpr uint32_t kPolicyGroupAntivirus = 0xF01;
constexpr uint32_t kPolicyGroupAntispyware = 0xF02;
constexpr uint32_t kPolicyGroupFirewall = 0xF03;
constexpr uint32_t kPolicyGroupAnd = 0xF04;
constexpr uint32_t kPolicyGroupList = 0xF05;  // nacstates, stategroup, osx, windowsupdate
// Security-product properties: stored as category x 256 + property number,
// categories 4 (antivirus), 5 (antispyware) and 6 (firewall).
constexpr uint32_t kPolicyProductCategoryAntivirus = 4;
constexpr uint32_t kPolicyProductCategoryAntispyware = 5;
constexpr uint32_t kPolicyProductCategoryFirewall = 6;
constexpr uint32_t kPolicyPropInstalled = 1;
constexpr uint32_t kPolicyPropRunning = 2;  // also realtimeprot
constexpr uint32_t kPolicyPropThreatFree = 3;
constexpr uint32_t kPolicyPropBrand = 4;
constexpr uint32_t kPolicyPropProduct = 5;
constexpr uint32_t kPolicyPropVersion = 6;
constexpr uint32_t kPolicyPropVirusDefVersion = 7;
constexpr uint32_t kPolicyPropVirusDefUpdate = 8;
constexpr uint32_t kPolicyPropLastScan = 9;

// PolicyActionCode (action offset 0).
constexpr uint32_t kPolicyActionBlock = 1;
constexpr uint32_t kPolicyActionDisconnect = 2;
constexpr uint32_t kPolicyActionAllow = 3;
constexpr uint32_t kPolicyActionSwg = 4;
constexpr uint32_t kPolicyActionPassthru = 5;
constexpr uint32_t kPolicyActionPassthruByRoute = 6;  // no keyword; the pushed passthrough list
constexpr uint32_t kPolicyActionAllowThru = 7;
constexpr uint32_t kPolicyActionRoute = 8;
constexpr uint32_t kPolicyActionHide = 9;
constexpr uint32_t kPolicyActionInterfaceBias = 10;
constexpr uint32_t kPolicyActionOverride = 11;
constexpr uint32_t kPolicyActionLaunch = 12;
constexpr uint32_t kPolicyActionLocalPrint = 13;
constexpr uint32_t kPolicyActionNoRoam = 14;
constexpr uint32_t kPolicyActionServiceParams = 15;
constexpr uint32_t kPolicyActionNacCompliance = 16;
constexpr uint32_t kPolicyActionBypass = 17;
constexpr uint32_t kPolicyActionLaunchDiagnostics = 18;
constexpr uint32_t kPolicyActionLaunchBandwidthTest = 19;
constexpr uint32_t kPolicyActionFlowData = 20;
constexpr uint32_t kPolicyActionReauthUser = 21;

// PolicyParamKind (action offset 4).
constexpr uint32_t kPolicyParamNone = 0;
constexpr uint32_t kPolicyParamTraffic = 1;  // u64 offset of a PolicyTrafficParams
constexpr uint32_t kPolicyParamNumber = 2;   // u64 number
constexpr uint32_t kPolicyParamLaunch = 3;   // u64 offset of a PolicyLaunchParams
constexpr uint32_t kPolicyParamBoolean = 4;  // u32 boolean
constexpr uint32_t kPolicyParamNac = 5;      // u64 offset of a PolicyNacParams
constexpr uint32_t kPolicyParamComment = 6;  // BlobRef of UTF-16 text at offsets 8 and 16
constexpr uint32_t kPolicyParamEnum = 7;     // u32 table value
constexpr uint32_t kPolicyParamAddress = 8;  // u64 offset of a PolicyAddressSpec

// ifacebias preferences and flowdata scopes (kind 7 values).
constexpr uint32_t kPolicyBiasPrefer = 10;
constexpr uint32_t kPolicyBiasNeutral = 50;
constexpr uint32_t kPolicyBiasNotPrefer = 90;
constexpr uint32_t kPolicyFlowDataUnknown = 0x7FFFFFFF;

// PolicyValueType: of key values (1 presence only, 3, 6, 13) and of the
// condition value types of the matching code.
constexpr uint32_t kPolicyValueNone = 1;
constexpr uint32_t kPolicyValueDword = 3;
constexpr uint32_t kPolicyValueUlong64 = 4;
constexpr uint32_t kPolicyValueBool = 5;
constexpr uint32_t kPolicyValueString = 6;
constexpr uint32_t kPolicyValueDate = 9;
constexpr uint32_t kPolicyValueBinary = 13;

// PolicyAddressSpec kinds.
constexpr uint32_t kPolicyAddressKindAddress = 0;
constexpr uint32_t kPolicyAddressKindName = 1;
constexpr uint32_t kPolicyAddressKindHostGroup = 2;

// PolicyRecurrence (schedule offset 112).
constexpr uint32_t kPolicyRecurMinutely = 0;
constexpr uint32_t kPolicyRecurHourly = 1;
constexpr uint32_t kPolicyRecurDaily = 2;
constexpr uint32_t kPolicyRecurWeekly = 3;
constexpr uint32_t kPolicyRecurMonthly = 4;
constexpr uint32_t kPolicyRecurYearly = 5;

// Limits of the format: elements of one array, bytes of source text of one string.
constexpr uint64_t kPolicyMaxElements = 16000;
constexpr uint64_t kPolicyMaxTextBytes = 16000;

// --- records -----------------------------------------------------------------------------
#pragma pack(push, 4)

struct BlobRef {
  uint64_t count;   // elements; code units including the terminator for strings
  uint64_t offset;  // from the start of the image; {0, 0} is empty
};
static_assert(sizeof(BlobRef) == 16);

struct PolicyBlobHeader {
  uint64_t totalLength;     // header, items and final padding
  uint64_t listLink;        // store: next loaded image (0 in a compiled image)
  uint32_t referenceCount;  // store: the list's and each holder's reference
  uint32_t policyType;
  uint32_t policyId;
  uint32_t classFlag;  // 1 for a document of class "nac"
  uint32_t featureFlags;
  uint32_t reserved;        // store: run-time notes of the engine (0 in a compiled image)
  BlobRef name;             // UTF-16
  BlobRef rules;            // PolicyRule[]
  BlobRef hostGroups;       // PolicyHostGroup[]
  BlobRef appGroups;        // PolicyAppGroup[]
  BlobRef connectorGroups;  // PolicyConnectorGroup[]
  uint32_t changed;         // store and trigger evaluation: the rules are new to the evaluation
  uint32_t removed;         // store: the image left the list logically
  uint32_t adIncluded;
  uint32_t adRemoved;
};
static_assert(sizeof(PolicyBlobHeader) == 136);
static_assert(offsetof(PolicyBlobHeader, name) == 40);
static_assert(offsetof(PolicyBlobHeader, connectorGroups) == 104);
static_assert(offsetof(PolicyBlobHeader, changed) == 120);

// A whole image, addressed through its header.
struct PolicyBlob : PolicyBlobHeader {};
static_assert(sizeof(PolicyBlob) == 136);

struct PolicyRule {
  BlobRef conditions;  // PolicyCondition[]
  BlobRef actions;     // PolicyAction[]
  uint32_t active;     // trigger evaluation: the rule's active state
  uint32_t priority;
  BlobRef name;   // UTF-16
  BlobRef limit;  // UTF-16
};
static_assert(sizeof(PolicyRule) == 72);
static_assert(offsetof(PolicyRule, active) == 32);

struct PolicyCondition {
  uint32_t state;         // trigger evaluation: the condition's last state
  uint32_t code;          // PolicyConditionCode
  uint32_t op;            // PolicyOperator
  uint32_t anyInterface;  // 1 or 0
  uint8_t value[16];      // by code; read with policyConditionU32 / U64 / Ref
};
static_assert(sizeof(PolicyCondition) == 32);

struct PolicyAction {
  uint32_t code;   // PolicyActionCode
  uint32_t kind;   // PolicyParamKind
  uint64_t value;  // by kind; kind 6: value and extra together are the comment's BlobRef
  uint64_t extra;
};
static_assert(sizeof(PolicyAction) == 24);

struct PolicyPortRange {
  uint16_t low;
  uint16_t high;
};
static_assert(sizeof(PolicyPortRange) == 4);

struct PolicyAddressSpec {
  uint32_t kind;  // 0 address or prefix, 1 DNS name, 2 host group reference
  uint32_t zero;
  union {
    tagSIL_NETADDRESS_GENERIC address;  // kind 0; all zero: any address
    BlobRef text;                       // kinds 1 and 2: UTF-8 name or group id
  };
  BlobRef ports;  // PolicyPortRange[]; empty: any port
};
static_assert(sizeof(PolicyAddressSpec) == 56);
static_assert(offsetof(PolicyAddressSpec, ports) == 40);

struct PolicyAddressPair {
  PolicyAddressSpec remote;
  PolicyAddressSpec local;
  uint8_t protocol;  // 0: any
  uint8_t zero[7];
};
static_assert(sizeof(PolicyAddressPair) == 120);

struct PolicyTrafficParams {
  BlobRef include;       // PolicyAddressPair[], address items first
  BlobRef exclude;       // PolicyAddressPair[]
  BlobRef applications;  // BlobRef[] of UTF-16 upper-case names
  Guid appGroup;
  BlobRef risks;           // u32[]
  BlobRef categories;      // u32[]
  BlobRef categoryGroups;  // u32[]
  uint32_t balloonPresent;
  uint32_t balloonOnce;
  BlobRef balloonMessage;  // UTF-16
  BlobRef swgProfile;      // UTF-16
  uint32_t swgFallback;    // 1, 3, 4 or 5; 0 otherwise
  uint8_t noServiceParams;
  uint8_t zero1[7];
  uint32_t forceFlush;
  uint32_t tcpForceFlush;
  uint32_t expiryTime;
  uint32_t typeOfService;
  uint32_t qosPriority;
  uint32_t enableRtqor;
  uint32_t fecMaxN;
  uint32_t fecMaxK;
  uint32_t zero2;
  uint32_t parityCoalTime;
  uint32_t zero3;
  uint32_t autoBdOptBytes;
  uint32_t zero4;
};
static_assert(sizeof(PolicyTrafficParams) == 216);
static_assert(offsetof(PolicyTrafficParams, appGroup) == 48);
static_assert(offsetof(PolicyTrafficParams, balloonMessage) == 120);
static_assert(offsetof(PolicyTrafficParams, noServiceParams) == 156);
static_assert(offsetof(PolicyTrafficParams, forceFlush) == 164);
static_assert(offsetof(PolicyTrafficParams, autoBdOptBytes) == 208);

struct PolicyLaunchParams {
  uint32_t one;
  uint32_t once;
  BlobRef command;  // UTF-16
};
static_assert(sizeof(PolicyLaunchParams) == 24);

struct PolicyNacParams {
  uint32_t level;
  uint32_t zero;
  BlobRef description;  // UTF-16
  uint32_t balloon;
  uint32_t status;  // trigger evaluation
};
static_assert(sizeof(PolicyNacParams) == 32);

struct PolicyHostGroup {
  BlobRef id;         // UTF-8
  BlobRef addresses;  // tagSIL_NETADDRESS_GENERIC[]
  BlobRef names;      // BlobRef[] of UTF-8 names
};
static_assert(sizeof(PolicyHostGroup) == 48);

struct PolicyAppSegment {
  PolicyAddressSpec address;
  uint32_t protocol;
  uint32_t zero;
};
static_assert(sizeof(PolicyAppSegment) == 64);

struct PolicyAppGroup {
  Guid id;
  Guid connectorGroup;
  BlobRef name;  // UTF-8
  uint32_t defaultFlag;
  uint32_t zero;
  BlobRef segments;  // PolicyAppSegment[], address items first
};
static_assert(sizeof(PolicyAppGroup) == 72);

struct PolicyConnectorGroup {
  Guid id;
  BlobRef name;  // UTF-8
};
static_assert(sizeof(PolicyConnectorGroup) == 32);

// A broken-down local calendar time in the platform's layout, fields as given.
struct PolicyCalendarTime {
  int32_t second;
  int32_t minute;
  int32_t hour;
  int32_t day;      // of the month, from 1
  int32_t month;    // 0 to 11
  int32_t year;     // since 1900
  int32_t weekday;  // 0 Sunday
  int32_t yearDay;
  int32_t daylight;  // -1 unknown
  uint32_t zero;
  int64_t utcOffset;
  uint64_t zone;
};
static_assert(sizeof(PolicyCalendarTime) == 56);

struct PolicySchedule {
  PolicyCalendarTime start;  // all zero when absent
  PolicyCalendarTime end;    // all zero when absent
  uint32_t recurrence;       // PolicyRecurrence
  uint32_t frequency;
  int64_t nextTick;  // schedule evaluation: next tick time (0 none)
  uint8_t tickFlag;  // schedule evaluation
  uint8_t zero[3];
  int32_t weekdayOfMonth;  // 1 to 4, -1 last, 0 none
  uint32_t weekdayMask;    // 1 Sunday ... 64 Saturday
  uint32_t dayOfMonth;
};
static_assert(sizeof(PolicySchedule) == 144);
static_assert(offsetof(PolicySchedule, nextTick) == 120);
static_assert(offsetof(PolicySchedule, tickFlag) == 128);
static_assert(offsetof(PolicySchedule, weekdayOfMonth) == 132);

struct PolicyOsVersion {
  uint32_t platform;
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t architecture;
  uint32_t processor;
};
static_assert(sizeof(PolicyOsVersion) == 24);

struct PolicyClientVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
};
static_assert(sizeof(PolicyClientVersion) == 12);

struct PolicyKeyValue {
  BlobRef name;        // UTF-16
  uint32_t valueType;  // 1 presence only, 3 dword, 6 string, 13 binary
  uint32_t zero;
  uint8_t value[16];  // dword: u32; string: BlobRef of UTF-16; binary: BlobRef of bytes
};
static_assert(sizeof(PolicyKeyValue) == 40);

struct PolicyDateValue {
  uint32_t kind;  // 1 fixed date, 0 relative
  uint32_t zero;
  PolicyCalendarTime date;
  uint64_t relative;
};
static_assert(sizeof(PolicyDateValue) == 72);

#pragma pack(pop)

// --- bounded readers ---------------------------------------------------------------------
// Every reader takes the counts and offsets it is given and checks them
// against the image's total length; what does not fit reads as empty (or
// null). They never look for terminators. Images in the store have passed
// policyValidateBlob, so there nothing is cut.

inline uint32_t policyLoadU32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t policyLoadU64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline BlobRef policyLoadRef(const void* p) {
  BlobRef r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

inline const uint8_t* policyBlobBytes(const PolicyBlob* image) { return reinterpret_cast<const uint8_t*>(image); }
inline uint64_t policyBlobLength(const PolicyBlob* image) { return policyLoadU64(image); }

// The elements of an array reference, bounded by the count and the image.
template <class T>
class PolicyArray {
 public:
  PolicyArray() = default;
  PolicyArray(const T* items, uint64_t count) : items_(items), count_(count) {}
  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + count_; }
  const T& operator[](uint64_t i) const { return items_[i]; }

 private:
  const T* items_ = nullptr;
  uint64_t count_ = 0;
};

// True when `count` elements of `size` bytes at `offset` lie inside the image
// behind its header (4-aligned, counts checked before multiplying).
inline bool policyRangeFits(uint64_t length, uint64_t offset, uint64_t count, uint64_t size) {
  if (count == 0) return true;
  if (offset < sizeof(PolicyBlobHeader) || offset % 4 != 0 || offset > length) return false;
  return count <= (length - offset) / size;
}

template <class T>
PolicyArray<T> policyArray(const PolicyBlob* image, const BlobRef& ref) {
  const BlobRef r = policyLoadRef(&ref);
  if (!image || r.count == 0 || !policyRangeFits(policyBlobLength(image), r.offset, r.count, sizeof(T))) return {};
  return PolicyArray<T>(reinterpret_cast<const T*>(policyBlobBytes(image) + r.offset), r.count);
}

// A record at an offset (0: absent), or null when it does not fit.
template <class T>
const T* policyRecordAt(const PolicyBlob* image, uint64_t offset) {
  if (!image || offset == 0 || !policyRangeFits(policyBlobLength(image), offset, 1, sizeof(T))) return nullptr;
  return reinterpret_cast<const T*>(policyBlobBytes(image) + offset);
}

// UTF-16 and UTF-8 strings without their terminating unit; bytes as stored.
inline std::u16string_view policyText16(const PolicyBlob* image, const BlobRef& ref) {
  const PolicyArray<char16_t> a = policyArray<char16_t>(image, ref);
  return a.empty() ? std::u16string_view() : std::u16string_view(a.begin(), a.size() - 1);
}
inline std::string_view policyText8(const PolicyBlob* image, const BlobRef& ref) {
  const PolicyArray<char> a = policyArray<char>(image, ref);
  return a.empty() ? std::string_view() : std::string_view(a.begin(), a.size() - 1);
}
inline std::span<const uint8_t> policyBytes(const PolicyBlob* image, const BlobRef& ref) {
  const PolicyArray<uint8_t> a = policyArray<uint8_t>(image, ref);
  return std::span<const uint8_t>(a.begin(), a.size());
}

// The value of a condition, by the code's value type.
inline uint32_t policyConditionU32(const PolicyCondition& c) { return policyLoadU32(c.value); }
inline uint64_t policyConditionU64(const PolicyCondition& c) { return policyLoadU64(c.value); }
inline BlobRef policyConditionRef(const PolicyCondition& c) { return policyLoadRef(c.value); }
// The u32 value of an action of kind 4 or 7, the u64 of the other kinds, and
// the comment reference of kind 6.
inline uint32_t policyActionU32(const PolicyAction& a) {
  return policyLoadU32(reinterpret_cast<const uint8_t*>(&a) + 8);
}
inline uint64_t policyActionU64(const PolicyAction& a) {
  return policyLoadU64(reinterpret_cast<const uint8_t*>(&a) + 8);
}
inline BlobRef policyActionRef(const PolicyAction& a) {
  return policyLoadRef(reinterpret_cast<const uint8_t*>(&a) + 8);
}

// Words that the store and the trigger evaluation write while readers walk
// the image (header changed and removed flags, rule active words, condition
// states, schedule and NAC run-time fields): always read and written whole.
inline uint32_t policyWordLoad(const uint32_t& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
}
inline void policyWordStore(uint32_t& word, uint32_t value) {
  std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}

// --- network-application values ------------------------------------------------------------
// True when a traffic action's value applies to every application: no
// include list, applications, application group or reputation lists (the
// exclude list is not looked at).
inline bool policyNetAppMatchesAll(const PolicyTrafficParams& p) {
  return policyLoadRef(&p.include).count == 0 && policyLoadRef(&p.applications).count == 0 && p.appGroup.isNull() &&
         policyLoadRef(&p.risks).count == 0 && policyLoadRef(&p.categories).count == 0 &&
         policyLoadRef(&p.categoryGroups).count == 0;
}
