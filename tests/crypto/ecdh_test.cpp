#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/ecdh_key_agreement.h"
#include "crypto/ecdh_key_agreement_impl.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/fixtures/engine_test.h"

namespace Crypto::Provider::CoreCrypto {

// Installs a published private key in a key agreement, so that published
// vectors can be checked. Exists only in test programs.
struct ECDHTestAccess {
  static Status installPrivateKey(ECDHKeyAgreement* agreement, const std::vector<uint8_t>& scalar) {
    auto* impl = dynamic_cast<ECDHKeyAgreementSecurityImpl*>(agreement);
    const char* groupName = ecdhGroupName(agreement->curve());
    const int nid = agreement->curve() == 1 ? NID_X9_62_prime256v1 : agreement->curve() == 2 ? NID_secp384r1
                                                                                              : NID_secp521r1;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    EC_POINT* q = EC_POINT_new(group);
    uint8_t pub[1 + 2 * 66];
    size_t pubLength = 0;
    if (EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) == 1) {
      pubLength = EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr);
    }
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, pub, pubLength);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (!impl || pubLength == 0 || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
      key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    EC_POINT_free(q);
    BN_clear_free(d);
    EC_GROUP_free(group);
    return impl ? impl->adoptKeyPair(key) : kStatusFail;
  }
};

}  // namespace Crypto::Provider::CoreCrypto

namespace {

using Crypto::ECDHKeyAgreement;
using Crypto::Provider::CoreCrypto::ECDHTestAccess;
using krv::crypto_test::hexBytes;
using krv::crypto_test::toHex;

class ECDHTest : public krv::testing::EngineTest {};

std::vector<uint8_t> bytesOf(const uint8_t* p, uint32_t n) { return std::vector<uint8_t>(p, p + n); }

std::string xHex(const ECDHKeyAgreement& a) {
  uint32_t n = 0;
  const uint8_t* p = a.publicKeyX(&n);
  return toHex(p, n);
}
std::string yHex(const ECDHKeyAgreement& a) {
  uint32_t n = 0;
  const uint8_t* p = a.publicKeyY(&n);
  return toHex(p, n);
}
std::string secretHex(const ECDHKeyAgreement& a) {
  uint32_t n = 0;
  const uint8_t* p = a.sharedSecret(&n);
  return toHex(p, n);
}

// RFC 5903 section 8: the initiator's and responder's keys and their secret.
struct Rfc5903Case {
  uint32_t curve;
  const char *i, *gix, *giy, *r, *grx, *gry, *girx;
};

const Rfc5903Case kRfc5903[] = {
    {1, "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433",
     "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180",
     "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3",
     "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53",
     "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63",
     "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab",
     "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"},
    {2,
     "099f3c7034d4a2c699884d73a375a67f7624ef7c6b3c0f160647b67414dce655e35b538041e649ee3faef896783ab194",
     "667842d7d180ac2cde6f74f37551f55755c7645c20ef73e31634fe72b4c55ee6de3ac808acb4bdb4c88732aee95f41aa",
     "9482ed1fc0eeb9cafc4984625ccfc23f65032149e0e144ada024181535a0f38eeb9fcff3c2c947dae69b4c634573a81c",
     "41cb0779b4bdb85d47846725fbec3c9430fab46cc8dc5060855cc9bda0aa2942e0308312916b8ed2960e4bd55a7448fc",
     "e558dbef53eecde3d3fccfc1aea08a89a987475d12fd950d83cfa41732bc509d0d1ac43a0336def96fda41d0774a3571",
     "dcfbec7aacf3196472169e838430367f66eebe3c6e70c416dd5f0c68759dd1fff83fa40142209dff5eaad96db9e6386c",
     "11187331c279962d93d604243fd592cb9d0a926f422e47187521287e7156c5c4d603135569b9e9d09cf5d4a270f59746"},
    {3,
     "0037ade9319a89f4dabdb3ef411aaccca5123c61acab57b5393dce47608172a095aa85a30fe1c2952c6771d937ba9777"
     "f5957b2639bab072462f68c27a57382d4a52",
     "0015417e84dbf28c0ad3c278713349dc7df153c897a1891bd98bab4357c9ecbee1e3bf42e00b8e380aeae57c2d107564"
     "941885942af5a7f4601723c4195d176ced3e",
     "017cae20b6641d2eeb695786d8c946146239d099e18e1d5a514c739d7cb4a10ad8a788015ac405d7799dc75e7b7d5b6c"
     "f2261a6a7f1507438bf01beb6ca3926f9582",
     "0145ba99a847af43793fdd0e872e7cdfa16be30fdc780f97bccc3f078380201e9c677d600b343757a3bdbf2a3163e4c2"
     "f869cca7458aa4a4effc311f5cb151685eb9",
     "00d0b3975ac4b799f5bea16d5e13e9af971d5e9b984c9f39728b5e5739735a219b97c356436adc6e95bb0352f6be64a6"
     "c2912d4ef2d0433ced2b6171640012d9460f",
     "015c68226383956e3bd066e797b623c27ce0eac2f551a10c2c724d9852077b87220b6536c5c408a1d2aebb8e86d678ae"
     "49cb57091f4732296579ab44fcd17f0fc56a",
     "01144c7d79ae6956bc8edb8e7c787c4521cb086fa64407f97894e5e6b2d79b04d1427e73ca4baa240a34786859810c06"
     "b3c715a3a8cc3151f2bee417996d19f3ddea"},
};

TEST_F(ECDHTest, Rfc5903VectorsInBothDirections) {
  for (const auto& c : kRfc5903) {
    SCOPED_TRACE(c.curve);
    std::unique_ptr<ECDHKeyAgreement> initiator(ECDHKeyAgreement::create(c.curve, 0));
    std::unique_ptr<ECDHKeyAgreement> responder(ECDHKeyAgreement::create(c.curve, 0));
    ASSERT_EQ(ECDHTestAccess::installPrivateKey(initiator.get(), hexBytes(c.i)), kStatusSuccess);
    ASSERT_EQ(ECDHTestAccess::installPrivateKey(responder.get(), hexBytes(c.r)), kStatusSuccess);
    EXPECT_EQ(xHex(*initiator), c.gix);
    EXPECT_EQ(yHex(*initiator), c.giy);
    EXPECT_EQ(xHex(*responder), c.grx);
    EXPECT_EQ(yHex(*responder), c.gry);

    const auto grx = hexBytes(c.grx), gry = hexBytes(c.gry), gix = hexBytes(c.gix), giy = hexBytes(c.giy);
    ASSERT_EQ(initiator->computeSharedSecret(grx.data(), static_cast<uint32_t>(grx.size()), gry.data(),
                                             static_cast<uint32_t>(gry.size())),
              kStatusSuccess);
    ASSERT_EQ(responder->computeSharedSecret(gix.data(), static_cast<uint32_t>(gix.size()), giy.data(),
                                             static_cast<uint32_t>(giy.size())),
              kStatusSuccess);
    EXPECT_EQ(secretHex(*initiator), c.girx);
    EXPECT_EQ(secretHex(*responder), c.girx);
  }
}

TEST_F(ECDHTest, GeneratedPairsAgreeWithFixedLengthValues) {
  for (uint32_t curve = 1; curve <= 3; ++curve) {
    SCOPED_TRACE(curve);
    const uint32_t n = ECDHKeyAgreement::coordinateLength(curve);
    std::unique_ptr<ECDHKeyAgreement> a(ECDHKeyAgreement::create(curve, 0));
    std::unique_ptr<ECDHKeyAgreement> b(ECDHKeyAgreement::create(curve, 0));
    ASSERT_EQ(a->generateKeyPair(), kStatusSuccess);
    ASSERT_EQ(b->generateKeyPair(), kStatusSuccess);
    uint32_t xl = 0, yl = 0;
    const uint8_t* bx = b->publicKeyX(&xl);
    const uint8_t* by = b->publicKeyY(&yl);
    EXPECT_EQ(xl, n);
    EXPECT_EQ(yl, n);
    ASSERT_EQ(a->computeSharedSecret(bx, xl, by, yl), kStatusSuccess);
    const uint8_t* ax = a->publicKeyX(&xl);
    const uint8_t* ay = a->publicKeyY(&yl);
    ASSERT_EQ(b->computeSharedSecret(ax, xl, ay, yl), kStatusSuccess);
    uint32_t sa = 0, sb = 0;
    a->sharedSecret(&sa);
    b->sharedSecret(&sb);
    EXPECT_EQ(sa, n);
    EXPECT_EQ(sb, n);
    EXPECT_EQ(secretHex(*a), secretHex(*b));

    a->clearSharedSecret();
    EXPECT_EQ(a->sharedSecret(&sa), nullptr);
    EXPECT_EQ(sa, 0u);
    a->clear();
    EXPECT_EQ(a->publicKeyX(&xl), nullptr);
  }
}

TEST_F(ECDHTest, RefusesBadPeerValues) {
  std::unique_ptr<ECDHKeyAgreement> a(ECDHKeyAgreement::create(1, 0));
  std::unique_ptr<ECDHKeyAgreement> b(ECDHKeyAgreement::create(1, 0));
  ASSERT_EQ(a->generateKeyPair(), kStatusSuccess);
  ASSERT_EQ(b->generateKeyPair(), kStatusSuccess);
  uint32_t n = 0;
  const uint8_t* x = b->publicKeyX(&n);
  const auto bx = bytesOf(x, n);
  const uint8_t* y = b->publicKeyY(&n);
  const auto by = bytesOf(y, n);
  auto offCurve = by;
  offCurve[31] ^= 0x01;
  const std::vector<uint8_t> zeros(32, 0);
  const std::vector<uint8_t> ones(32, 0xFF);  // x beyond the field prime
  struct {
    const char* what;
    const uint8_t* x;
    uint32_t xLength;
    const uint8_t* y;
    uint32_t yLength;
    Status expected;
  } const cases[] = {
      {"lengths differ", bx.data(), 32, by.data(), 31, kStatusInvalidArg},
      {"empty x", bx.data(), 0, by.data(), 32, kStatusInvalidArg},
      {"null y", bx.data(), 32, nullptr, 32, kStatusInvalidArg},
      {"coordinates of another curve's size", bx.data(), 31, by.data(), 31, kStatusFail},
      {"point not on the curve", bx.data(), 32, offCurve.data(), 32, kStatusFail},
      {"all-zero point", zeros.data(), 32, zeros.data(), 32, kStatusFail},
      {"coordinates above the prime", ones.data(), 32, ones.data(), 32, kStatusFail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a->computeSharedSecret(c.x, c.xLength, c.y, c.yLength), c.expected) << c.what;
    EXPECT_EQ(a->sharedSecret(&n), nullptr) << c.what;
  }
  std::unique_ptr<ECDHKeyAgreement> noKey(ECDHKeyAgreement::create(1, 0));
  EXPECT_EQ(noKey->computeSharedSecret(bx.data(), 32, by.data(), 32), kStatusFail);
  std::unique_ptr<ECDHKeyAgreement> noCurve(ECDHKeyAgreement::create(9, 0));
  EXPECT_EQ(noCurve->generateKeyPair(), kStatusFail);
}

}  // namespace
