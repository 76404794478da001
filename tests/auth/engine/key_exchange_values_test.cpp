#include "auth/engine/key_exchange_values.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/crypto_provider.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "testing/gateway/auth/gateway_keyx.h"

namespace key_exchange_values_test {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(Bytes& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The offer written out by hand from its layout.
Bytes expectedOffer() {
  char text[32] = {};
  Bytes value;
  if (cryptoProviderVersionText(text, sizeof text, 4) == kStatusSuccess && text[0]) {
    for (const char* p = text; *p; ++p) put16(value, static_cast<uint8_t>(*p));
  } else {
    put16(value, 0);
  }
  Bytes entries;
  const uint32_t suites[4][2] = {{10, 24}, {12, 27}, {18, 25}, {11, 26}};
  for (const auto& s : suites) {
    put32(entries, s[0]);
    entries.insert(entries.end(), {0, 0});
    put16(entries, 1);
    put16(entries, static_cast<uint32_t>(value.size() + 6));
    put32(entries, 1);
    put16(entries, static_cast<uint32_t>(value.size()));
    entries.insert(entries.end(), value.begin(), value.end());
    put32(entries, s[1]);
    entries.insert(entries.end(), {0, 0});
    put16(entries, 1);
    put16(entries, 10);
    put32(entries, 2);
    put16(entries, 4);
    put32(entries, s[0]);
  }
  Bytes offer;
  put16(offer, 45);
  put16(offer, static_cast<uint32_t>(entries.size() + 8));
  put16(offer, 1);
  put16(offer, 8);
  offer.insert(offer.end(), entries.begin(), entries.end());
  return offer;
}

class KeyExchangeValuesTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  BndCtx& context() {
    if (!id_) id_ = newBinding();
    return *binding(id_);
  }
  uint32_t id_ = 0;
};

TEST_F(KeyExchangeValuesTest, OfferBytesAreFixedAndResentUnchanged) {
  Bytes first, second;
  ASSERT_EQ(keyExchangeAddSuiteAttr(context(), first), kStatusSuccess);
  EXPECT_EQ(first, expectedOffer());
  ASSERT_EQ(keyExchangeAddSuiteAttr(context(), second), kStatusSuccess);
  EXPECT_EQ(second, first);
  // The value of a suite entry is the provider's version text, pinned here.
  char text[32] = {};
  ASSERT_EQ(cryptoProviderVersionText(text, sizeof text, 4), kStatusSuccess);
  const Bytes value = keyExchangeSuiteValueText();
  ASSERT_EQ(value.size(), std::strlen(text) * 2);
  EXPECT_EQ(first[16], value.size() + 6);  // data length of the first entry
}

TEST_F(KeyExchangeValuesTest, CapabilityAttribute) {
  context().keyAgreementClasses = 6;
  uint8_t out[8];
  keyExchangeAddCapabilityAttr(context(), out);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x11, 0x00, 0x08, 0x00, 0x0B, 0x03, 0x06, 0x38}));
}

// The server's attribute 46: the offer echoed with the given suites marked.
Bytes selection(const Bytes& offer, std::initializer_list<uint32_t> suites) {
  Bytes a(offer);
  a[0] = 46;
  size_t at = 8;
  while (at + 10 <= a.size()) {
    const uint32_t id = a[at] | (a[at + 1] << 8);
    for (uint32_t s : suites)
      if (s == id) a[at + 4] = 1;
    at += 10 + (a[at + 8] | (a[at + 9] << 8));
  }
  return a;
}

TEST_F(KeyExchangeValuesTest, ServerSelectionTable) {
  struct Case {
    std::initializer_list<uint32_t> suites;
    bool pass;
    uint32_t messageSuite, realTimeSuite;
  };
  const Case cases[] = {
      {{10, 12}, true, 10, 12}, {{10}, true, 10, 0},      {{18, 11}, true, 18, 11},
      {{12}, false, 0, 0},      {{10, 18}, false, 0, 0},  {{10, 24}, false, 0, 0},
      {{}, false, 0, 0},        {{12, 11, 10}, false, 0, 0},
  };
  for (const auto& c : cases) {
    id_ = 0;
    BndCtx& b = context();
    Bytes offer;
    ASSERT_EQ(keyExchangeAddSuiteAttr(b, offer), kStatusSuccess);
    const Bytes sel = selection(offer, c.suites);
    b.clearError();
    EXPECT_EQ(b.checkServerSuiteSelection(sel.data()) == kStatusSuccess, c.pass) << *c.suites.begin();
    if (c.pass) {
      EXPECT_EQ(b.messageSuite, c.messageSuite);
      EXPECT_EQ(b.realTimeSuite, c.realTimeSuite);
      // The confirmation carries the marks.
      Bytes confirm;
      ASSERT_EQ(b.buildSuiteConfirmAttr(confirm), kStatusSuccess);
      EXPECT_EQ(confirm[0], 47);
      EXPECT_EQ(confirm[8 + 4], c.messageSuite == 10 ? 1 : 0);  // entry 10 selected...
      EXPECT_EQ(confirm[8 + 5], c.messageSuite == 10 ? 1 : 0);  // ...and taken
    } else {
      EXPECT_EQ(b.getErrorReason(), 45u);
      EXPECT_EQ(b.getErrorOrigin(), 1004u);
    }
  }
}

TEST_F(KeyExchangeValuesTest, SelectionThatDiffersFromTheOfferFails) {
  BndCtx& b = context();
  Bytes offer;
  ASSERT_EQ(keyExchangeAddSuiteAttr(b, offer), kStatusSuccess);
  Bytes sel = selection(offer, {10, 12});
  Bytes countChanged(sel);
  countChanged[6] = 7;
  EXPECT_EQ(b.checkServerSuiteSelection(countChanged.data()), kStatusFail);
  Bytes valueChanged(sel);
  valueChanged[8 + 16] ^= 1;  // inside the first entry's value
  EXPECT_EQ(b.checkServerSuiteSelection(valueChanged.data()), kStatusFail);
  Bytes taken(sel);
  taken[8 + 5] = 1;
  EXPECT_EQ(b.checkServerSuiteSelection(taken.data()), kStatusFail);
  Bytes shorter(sel.begin(), sel.end() - 4);
  shorter[2] = static_cast<uint8_t>(shorter.size());
  shorter[3] = static_cast<uint8_t>(shorter.size() >> 8);
  EXPECT_EQ(b.checkServerSuiteSelection(shorter.data()), kStatusFail);
  EXPECT_EQ(b.checkServerSuiteSelection(nullptr), kStatusFail);
  EXPECT_EQ(b.checkServerSuiteSelection(sel.data()), kStatusSuccess);
}

TEST_F(KeyExchangeValuesTest, LegacySignatureMatchesTheGateway) {
  BndCtx& b = context();
  const Bytes data = {'k', 'e', 'y', 0, 1, 2, 3};
  for (uint32_t direction : {0u, 1u}) {
    uint8_t record[16];
    ASSERT_EQ(b.legacySign(record, direction, 5, data.data(), static_cast<uint32_t>(data.size())), kStatusSuccess);
    EXPECT_EQ(Bytes(record, record + 4), (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(Bytes(record + 12, record + 16), (Bytes{5, 0, 0, 0}));
    const Bytes key(b.legacySigner.key(direction), b.legacySigner.key(direction) + b.legacySigner.keyLength());
    EXPECT_EQ(Bytes(record, record + 16), krv::gateway::gwLegacySignature(key, 5, data));
  }
  // The two directions sign differently.
  uint8_t a[16], c[16];
  b.legacySign(a, 0, 5, data.data(), 7);
  b.legacySign(c, 1, 5, data.data(), 7);
  EXPECT_NE(Bytes(a, a + 16), Bytes(c, c + 16));
}

TEST_F(KeyExchangeValuesTest, CompoundMacMatchesTheGateway) {
  BndCtx& b = context();
  const Bytes data(100, 0x5A);
  const Bytes key(b.compoundSigner.key(0), b.compoundSigner.key(0) + b.compoundSigner.keyLength());
  uint8_t mac[48];
  ASSERT_EQ(KeyValues::compoundMac(3, key.data(), static_cast<uint32_t>(key.size()), 0x01020304, data.data(), 100,
                                   mac, sizeof mac),
            kStatusSuccess);
  EXPECT_EQ(Bytes(mac, mac + 48), krv::gateway::gwCompoundMac("SHA384", key, 0x01020304, data));
  EXPECT_EQ(KeyValues::compoundMac(3, nullptr, 0, 1, data.data(), 1, mac, sizeof mac), kStatusFail);
}

TEST_F(KeyExchangeValuesTest, TranscriptDigestStartsFromZeros) {
  BndCtx& b = context();
  const Bytes attribute = {45, 0, 8, 0, 1, 0, 0, 0, 0xEE};  // its length field says 8: the last byte is not hashed
  ASSERT_TRUE(b.updateTranscript(attribute.data()));
  Bytes input(48, 0);
  input.insert(input.end(), attribute.begin(), attribute.begin() + 8);
  uint8_t expected[48];
  unsigned int n = 0;
  ASSERT_TRUE(EVP_Digest(input.data(), input.size(), expected, &n, EVP_sha384(), nullptr));
  EXPECT_EQ(b.transcriptDigest, Bytes(expected, expected + 48));
  EXPECT_FALSE(b.updateTranscript(nullptr));
}

TEST(Rc4Test, PublishedKeystreams) {
  // RFC 6229 keystreams at offsets 0 and 16 for the 40-bit and 64-bit keys.
  struct Case {
    Bytes key;
    Bytes first32;
  };
  const Case cases[] = {
      {{0x01, 0x02, 0x03, 0x04, 0x05},
       {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8,
        0x69, 0x82, 0x94, 0x4f, 0x18, 0xfc, 0x82, 0xd5, 0x89, 0xc4, 0x03, 0xa4, 0x7a, 0x0d, 0x09, 0x19}},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
       {0x97, 0xab, 0x8a, 0x1b, 0xf0, 0xaf, 0xb9, 0x61, 0x32, 0xf2, 0xf6, 0x72, 0x58, 0xda, 0x15, 0xa8,
        0x82, 0x63, 0xef, 0xdb, 0x45, 0xc4, 0xa1, 0x86, 0x84, 0xef, 0x87, 0xe6, 0xb1, 0x9e, 0x5b, 0x09}},
  };
  for (const auto& c : cases) {
    Rc4State st;
    rc4Init(c.key.data(), static_cast<uint32_t>(c.key.size()), st);
    Bytes stream(32, 0);
    rc4Crypt(st, stream.data(), 16);  // in two calls: the state carries over
    rc4Crypt(st, stream.data() + 16, 16);
    EXPECT_EQ(stream, c.first32);
  }
}

}  // namespace key_exchange_values_test
