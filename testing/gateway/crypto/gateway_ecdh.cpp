#ifndef KRV_TESTING_ONLY
#error "the test gateway is built only into test programs"
#endif

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "testing/gateway/crypto/gateway_crypto.h"

namespace krv::gateway {

namespace {

const char* gwGroupName(uint32_t curve) {
  return curve == 1 ? "P-256" : curve == 2 ? "P-384" : curve == 3 ? "P-521" : nullptr;
}

uint32_t gwLe16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

void gwPutLe16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

GatewayEcdh::GatewayEcdh(uint32_t curve)
    : curve_(curve), length_(curve == 1 ? 32 : curve == 2 ? 48 : curve == 3 ? 66 : 0) {
  const char* group = gwGroupName(curve);
  if (!group) return;
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
  uint8_t point[1 + 2 * 66];
  size_t pointLength = 0;
  if (!key_ ||
      EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &pointLength) !=
          1 ||
      pointLength != 1 + 2 * length_) {
    EVP_PKEY_free(key_);
    key_ = nullptr;
    return;
  }
  x_.assign(point + 1, point + 1 + length_);
  y_.assign(point + 1 + length_, point + 1 + 2 * length_);
  nonce_.resize(length_);
  RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size()));
}

GatewayEcdh::~GatewayEcdh() { EVP_PKEY_free(key_); }

Bytes GatewayEcdh::publicValueAttribute() const {
  Bytes out;
  gwPutLe16(out, 19);
  gwPutLe16(out, 10 + x_.size() + y_.size() + nonce_.size());
  gwPutLe16(out, x_.size());
  gwPutLe16(out, y_.size());
  gwPutLe16(out, nonce_.size());
  out.insert(out.end(), x_.begin(), x_.end());
  out.insert(out.end(), y_.begin(), y_.end());
  out.insert(out.end(), nonce_.begin(), nonce_.end());
  return out;
}

bool GatewayEcdh::takeClientValue(std::span<const uint8_t> attribute) {
  if (!key_ || attribute.size() < 10 || gwLe16(attribute.data()) != 19) return false;
  const uint32_t total = gwLe16(attribute.data() + 2);
  const uint32_t xl = gwLe16(attribute.data() + 4), yl = gwLe16(attribute.data() + 6);
  const uint32_t nl = gwLe16(attribute.data() + 8);
  if (total != attribute.size() || total != 10 + xl + yl + nl || xl != length_ || yl != length_ || nl != length_) {
    return false;
  }
  Bytes point = {0x04};
  point.insert(point.end(), attribute.begin() + 10, attribute.begin() + 10 + xl + yl);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* peer = nullptr;
  OSSL_PARAM params[3] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(gwGroupName(curve_)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  const bool made = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!made) return false;
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  uint8_t raw[66];
  size_t rawLength = sizeof raw;
  const bool ok = derive && EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, peer) == 1 &&
                  EVP_PKEY_derive(derive, raw, &rawLength) == 1 && rawLength <= length_;
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(peer);
  if (!ok) return false;
  secret_.assign(length_ - rawLength, 0);
  secret_.insert(secret_.end(), raw, raw + rawLength);
  clientNonce_.assign(attribute.begin() + 10 + xl + yl, attribute.end());
  return true;
}

}  // namespace krv::gateway
