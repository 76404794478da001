#include "policy/store/policy_validate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/policy/policy_blob.h"
#include "policy/store/policy_match.h"
#include "tests/policy/golden_images.h"
#include "tests/fixtures/policy_image_builder.h"

namespace {

using krv::testing::GoldenImage;
using krv::testing::ImageBytes;

// Where the references of an image are: the position of each non-empty
// BlobRef, or of each u64 offset of a record, with what it refers to. Found
// by walking the format's tables here, apart from the validator.
enum class SiteKind { Array, Text16, Text8, Record };
struct Site {
  size_t at;
  SiteKind kind;
  uint64_t size;  // element or record size
};

class SiteCollector {
 public:
  explicit SiteCollector(const std::vector<uint8_t>& image) : b_(image) {
    text16(40);
    array(56, 72, [&](size_t o) { rule(o); });
    array(72, 48, [&](size_t o) {
      text8(o);
      array(o + 16, 32);
      array(o + 32, 16, [&](size_t n) { text8(n); });
    });
    array(88, 72, [&](size_t o) {
      text8(o + 32);
      array(o + 56, 64, [&](size_t s) { spec(s); });
    });
    array(104, 32, [&](size_t o) { text8(o + 16); });
  }
  std::vector<Site> sites;

 private:
  template <class T>
  T load(size_t at) const {
    T v;
    std::memcpy(&v, b_.data() + at, sizeof v);
    return v;
  }
  template <class Each>
  void array(size_t at, uint64_t size, Each each) {
    const auto r = load<BlobRef>(at);
    if (r.count == 0) return;
    sites.push_back({at, SiteKind::Array, size});
    for (uint64_t i = 0; i < r.count; ++i) each(r.offset + i * size);
  }
  void array(size_t at, uint64_t size) {
    array(at, size, [](size_t) {});
  }
  void text16(size_t at) {
    if (load<BlobRef>(at).count) sites.push_back({at, SiteKind::Text16, 2});
  }
  void text8(size_t at) {
    if (load<BlobRef>(at).count) sites.push_back({at, SiteKind::Text8, 1});
  }
  template <class Each>
  void record(size_t at, uint64_t size, Each each) {
    const auto offset = load<uint64_t>(at);
    if (offset == 0) return;
    sites.push_back({at, SiteKind::Record, size});
    each(offset);
  }
  void rule(size_t o) {
    array(o, 32, [&](size_t c) { condition(c); });
    array(o + 16, 24, [&](size_t a) { action(a); });
    text16(o + 40);
    text16(o + 56);
  }
  void condition(size_t o) {
    switch (policyConditionValueType(load<PolicyCondition>(o))) {
      case kPolicyValueTypeAddressPairs:
        return array(o + 16, 120, [&](size_t p) { pair(p); });
      case kPolicyValueTypeText:
      case kPolicyValueTypeItemName:
        return text16(o + 16);
      case kPolicyValueTypeKeyValue:
        return record(o + 16, 40, [&](size_t kv) {
          text16(kv);
          if (load<uint32_t>(kv + 16) == kPolicyValueString) text16(kv + 24);
          if (load<uint32_t>(kv + 16) == kPolicyValueBinary) array(kv + 24, 1);
        });
      case kPolicyValueTypeDate:
        return record(o + 16, 72, [](size_t) {});
      case kPolicyValueTypeOsVersion:
        return record(o + 16, 24, [](size_t) {});
      case kPolicyValueTypeClientVersion:
        return record(o + 16, 12, [](size_t) {});
      case kPolicyValueTypeSchedule:
        return record(o + 16, 144, [](size_t) {});
      case kPolicyValueTypeBytes:
        return array(o + 16, 1);
      default:
        return;
    }
  }
  void action(size_t o) {
    switch (load<uint32_t>(o + 4)) {
      case kPolicyParamTraffic:
        return record(o + 8, 216, [&](size_t t) {
          array(t, 120, [&](size_t p) { pair(p); });
          array(t + 16, 120, [&](size_t p) { pair(p); });
          array(t + 32, 16, [&](size_t a) { text16(a); });
          array(t + 64, 4);
          array(t + 80, 4);
          array(t + 96, 4);
          text16(t + 120);
          text16(t + 136);
        });
      case kPolicyParamLaunch:
        return record(o + 8, 24, [&](size_t l) { text16(l + 8); });
      case kPolicyParamNac:
        return record(o + 8, 32, [&](size_t n) { text16(n + 8); });
      case kPolicyParamComment:
        return text16(o + 8);
      case kPolicyParamAddress:
        return record(o + 8, 56, [&](size_t s) { spec(s); });
      default:
        return;
    }
  }
  void pair(size_t o) {
    spec(o);
    spec(o + 56);
  }
  void spec(size_t o) {
    array(o + 40, 4);
    if (load<uint32_t>(o) != kPolicyAddressKindAddress) text8(o + 8);
  }

  const std::vector<uint8_t>& b_;
};

void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
uint64_t get64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

bool valid(const std::vector<uint8_t>& image) { return policyValidateBlob(image.data(), image.size()); }

TEST(PolicyValidateTest, GoldenImagesAreValid) {
  for (const GoldenImage& g : krv::testing::goldenImages()) EXPECT_TRUE(valid(g.image)) << g.name;
}

TEST(PolicyValidateTest, EveryCorruptedReferenceIsRejected) {
  for (const GoldenImage& g : krv::testing::goldenImages()) {
    const std::vector<Site> sites = SiteCollector(g.image).sites;
    ASSERT_FALSE(sites.empty()) << g.name;
    for (const Site& site : sites) {
      SCOPED_TRACE(std::string(g.name) + " reference at " + std::to_string(site.at));
      const size_t offsetAt = site.kind == SiteKind::Record ? site.at : site.at + 8;
      const uint64_t offset = get64(g.image, offsetAt);
      std::vector<std::pair<const char*, std::vector<uint8_t>>> mutations;
      const auto mutate = [&](const char* what, size_t at, uint64_t value) {
        std::vector<uint8_t> m = g.image;
        put64(m, at, value);
        mutations.emplace_back(what, std::move(m));
      };
      mutate("past the end", offsetAt, g.image.size());
      mutate("offset 0", offsetAt, 0);
      mutate("odd offset", offsetAt, offset + 1);
      mutate("inside the header", offsetAt, 120);
      if (site.kind != SiteKind::Record) {
        const uint64_t count = get64(g.image, site.at);
        mutate("count + 1", site.at, count + 1);
        mutate("overflowing count", site.at, site.size == 1 ? UINT64_MAX : UINT64_MAX / site.size + 1);
      }
      if (site.kind == SiteKind::Text16 || site.kind == SiteKind::Text8) {
        std::vector<uint8_t> m = g.image;
        const uint64_t count = get64(g.image, site.at);
        m[offset + (count - 1) * site.size] = 'x';
        mutations.emplace_back("unterminated string", std::move(m));
      }
      for (const auto& [what, image] : mutations) EXPECT_FALSE(valid(image)) << what;
    }
  }
}

TEST(PolicyValidateTest, AndNotGroupsBalanceInEveryRule) {
  const GoldenImage& g = krv::testing::goldenImages()[2];  // conditions 264, 257, 3330, 265 at 140
  const auto withCode = [&](size_t condition, uint32_t code) {
    std::vector<uint8_t> m = g.image;
    std::memcpy(m.data() + 140 + condition * 32 + 4, &code, 4);
    return m;
  };
  EXPECT_TRUE(valid(g.image));
  EXPECT_FALSE(valid(withCode(0, kPolicyCondAny)));          // a close without its open
  EXPECT_FALSE(valid(withCode(3, kPolicyCondAny)));          // an open never closed
  EXPECT_FALSE(valid(withCode(1, kPolicyCondAndNotClose)));  // closed below zero before the last
  EXPECT_FALSE(valid(withCode(2, kPolicyCondAndNotOpen)));   // two opens, one close
}

TEST(PolicyValidateTest, RecordChecks) {
  const GoldenImage& dn = krv::testing::goldenImages()[3];  // include list at 156, pair 0's address at 164
  std::vector<uint8_t> m = dn.image;
  m[164 + 8] = 33;  // IPv4 prefix length
  EXPECT_FALSE(valid(m));
  m[164 + 8] = 32;
  EXPECT_TRUE(valid(m));
  m = dn.image;
  m[276] = 3;  // address kind
  EXPECT_FALSE(valid(m));
  m = dn.image;
  m[616] = 9;  // parameter kind of the action
  EXPECT_FALSE(valid(m));
  m = dn.image;
  m[616] = kPolicyParamEnum;  // a plain value: nothing more to check
  EXPECT_TRUE(valid(m));

  const std::vector<uint8_t> image = krv::testing::PolicyImageBuilder(u"p").rule(1).build();
  EXPECT_TRUE(valid(image));
  EXPECT_FALSE(policyValidateBlob(image.data(), image.size() - 1));  // the total length passes what is available
  EXPECT_FALSE(policyValidateBlob(image.data(), 135));
  EXPECT_FALSE(policyValidateBlob(nullptr, 1000));
  std::vector<uint8_t> odd = image;
  odd.push_back(0);
  put64(odd, 0, odd.size());  // not a multiple of 4
  EXPECT_FALSE(valid(odd));
  std::vector<uint8_t> small = image;
  put64(small, 0, 100);
  EXPECT_FALSE(valid(small));
}

TEST(PolicyValidateTest, ItemsAreNeverShared) {
  // Two rules naming one action array: rejected. One string named twice: allowed.
  ImageBytes b(136 + 24 + 2 * 72 + 4);
  b.u32(136, kPolicyActionHide);
  b.ref(56, 2, 160);
  b.ref(160 + 16, 1, 136).ref(232 + 16, 1, 136);
  EXPECT_FALSE(valid(b.bytes));
  ImageBytes shared(136 + 4 + 72);
  shared.text16(136, u"n").ref(40, 2, 136).ref(56, 1, 140).ref(140 + 40, 2, 136);
  EXPECT_TRUE(valid(shared.bytes));

  // Many rules naming one large condition array are rejected without walking it each time.
  const uint32_t conditions = 20000;
  const uint32_t rules = 20000;
  const size_t conditionsAt = 136;
  const size_t rulesAt = conditionsAt + conditions * 32;
  ImageBytes big(rulesAt + rules * 72);
  for (uint32_t i = 0; i < conditions; ++i) big.u32(conditionsAt + i * 32 + 4, kPolicyCondAny);
  big.ref(56, rules, rulesAt);
  for (uint32_t i = 0; i < rules; ++i) big.ref(rulesAt + i * 72, conditions, conditionsAt);
  EXPECT_FALSE(valid(big.bytes));
}

}  // namespace
