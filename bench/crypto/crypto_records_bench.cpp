// Session security per record next to raw OpenSSL EVP doing the same steps
// on the same sizes (per-record IV or nonce, associated data, tag, and for
// counter mode the HMAC-SHA-1): message-session frames of 1400 bytes in CBC
// and GCM, real-time records in GCM and counter mode, the chain block walker
// next to memcpy, and one P-256 key agreement for information. Each
// benchmark reports the C allocations it made per record.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/allocation_count.h"
#include "crypto/chain_block_walker.h"
#include "crypto/ecdh_key_agreement.h"
#include "security/session/cipher_material.h"
#include "security/session/encrypt_session.h"
#include "security/session/rt_record_protection.h"
#include "core/heap.h"
#include "core/packet_queue.h"

namespace {

constexpr uint32_t kPayload = 1400;
constexpr uint32_t kAadLength = 8;
constexpr uint32_t kRtHeader = 8;
constexpr uint32_t kRecords = 2048;

// Key material derived for encryption id 7 and real-time AES 256 (L = 32).
const c_Cipher_Material& benchMaterial() {
  static c_Cipher_Material* material = [] {
    c_Cipher_Material* a = c_Cipher_Material_ECDH::create(1);
    std::unique_ptr<c_Cipher_Material> b(c_Cipher_Material_ECDH::create(1));
    uint8_t value[200];
    uint32_t length = 0;
    b->addPublicValueAttribute(value, sizeof value, &length);
    CipherMaterialBinding binding;
    binding.encryptionId = 7;
    binding.realTimeCipher = 3;
    a->takePeerPublicValue(binding, AuthAttributeBytes{value, length});
    a->deriveKeys(binding, 3, kDerivationLabelled);
    return a;
  }();
  return *material;
}

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(krv::bench::allocationCount() - before) /
                         static_cast<double>(std::max<int64_t>(1, state.iterations())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

const EVP_CIPHER* benchAes(uint32_t mode, uint32_t keyLength) {
  const int k = keyLength == 16 ? 0 : 2;
  const EVP_CIPHER* const table[3][3] = {{EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()},
                                         {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()},
                                         {EVP_aes_128_gcm(), EVP_aes_192_gcm(), EVP_aes_256_gcm()}};
  return table[mode - 1][k];
}

struct EvpCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// --- message-session frames --------------------------------------------------------
// Arguments: cipher mode (1 CBC, 3 GCM) and key length (16 or 32).

struct FrameSetup {
  uint32_t mode, keyLength, tagLength, total;
  std::vector<uint8_t> frame;
  RequestBlock block{};
  uint8_t aad[kAadLength] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t checksum[4] = {9, 9, 9, 9};

  explicit FrameSetup(const benchmark::State& state)
      : mode(static_cast<uint32_t>(state.range(0))), keyLength(static_cast<uint32_t>(state.range(1))) {
    tagLength = mode == 3 ? 16 : 0;
    const uint32_t checksumLength = mode == 3 ? 0 : 4, padBlock = mode == 3 ? 1 : 16;
    const uint32_t pad = (padBlock - (kPayload + checksumLength + 2) % padBlock) % padBlock;
    total = kPayload + pad + checksumLength + 2 + tagLength;
    frame.assign(total, 0x5A);
    block.data = frame.data();
    block.length = total;
  }
  Encrypt_Session* session() const {
    return Encrypt_Session::create(keyLength == 16 ? 5 : 7, mode == 3 ? 17 : 7, tagLength, &benchMaterial());
  }
};

void BM_SessionProtectFrame(benchmark::State& state) {
  FrameSetup f(state);
  Encrypt_Session* session = f.session();
  uint32_t counter = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    if (session->protectFrame(&f.block, kPayload, ++counter, f.aad, kAadLength, f.checksum, 0x01) != f.total) {
      state.SkipWithError("protectFrame failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
  session->release();
}

// The same steps on EVP: trailer, then CBC in place on a running chain, or
// GCM with a fresh nonce, the associated data and the tag.
void BM_RawEvpProtectFrame(benchmark::State& state) {
  FrameSetup f(state);
  const c_Cipher_Material& m = benchMaterial();
  EvpCtx e;
  const uint8_t* key = m.clientToServer(SessionKey::QOR_ENC);
  const uint8_t* iv = m.clientToServer(SessionKey::QOR_IV);
  if (f.mode == 1) {
    EVP_CipherInit_ex(e.ctx, benchAes(1, f.keyLength), nullptr, key, iv, 1);
    EVP_CIPHER_CTX_set_padding(e.ctx, 0);
  } else {
    EVP_CipherInit_ex(e.ctx, benchAes(3, f.keyLength), nullptr, key, nullptr, 1);
  }
  uint8_t nonce[12];
  std::memcpy(nonce, iv, 8);
  uint32_t counter = 0;
  int out = 0;
  const uint32_t encrypted = f.total - f.tagLength;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    uint8_t* trailer = f.frame.data() + encrypted - (f.mode == 3 ? 2 : 6);
    trailer[0] = 0x01;
    trailer[1] = static_cast<uint8_t>(encrypted - kPayload);
    if (f.mode == 1) {
      std::memcpy(trailer + 2, f.checksum, 4);
      EVP_CipherUpdate(e.ctx, f.frame.data(), &out, f.frame.data(), static_cast<int>(encrypted));
    } else {
      ++counter;
      nonce[8] = static_cast<uint8_t>(counter >> 24);
      nonce[9] = static_cast<uint8_t>(counter >> 16);
      nonce[10] = static_cast<uint8_t>(counter >> 8);
      nonce[11] = static_cast<uint8_t>(counter);
      EVP_CipherInit_ex(e.ctx, nullptr, nullptr, nullptr, nonce, -1);
      EVP_CipherUpdate(e.ctx, nullptr, &out, f.aad, kAadLength);
      EVP_CipherUpdate(e.ctx, f.frame.data(), &out, f.frame.data(), static_cast<int>(encrypted));
      EVP_CipherFinal_ex(e.ctx, nonce, &out);
      EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_GET_TAG, 16, f.frame.data() + encrypted);
    }
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

// Frames the server sent (server-to-client keys), made with EVP.
std::vector<std::vector<uint8_t>> serverFrames(const FrameSetup& f, uint32_t count) {
  const c_Cipher_Material& m = benchMaterial();
  const uint8_t* key = m.serverToClient(SessionKey::QOR_ENC);
  const uint8_t* iv = m.serverToClient(SessionKey::QOR_IV);
  EvpCtx e;
  const uint32_t encrypted = f.total - f.tagLength;
  std::vector<std::vector<uint8_t>> frames;
  int out = 0;
  if (f.mode == 1) {
    EVP_CipherInit_ex(e.ctx, benchAes(1, f.keyLength), nullptr, key, iv, 1);
    EVP_CIPHER_CTX_set_padding(e.ctx, 0);
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> frame(f.total, static_cast<uint8_t>(i));
    uint8_t* trailer = frame.data() + encrypted - (f.mode == 3 ? 2 : 6);
    trailer[0] = 0x01;
    trailer[1] = static_cast<uint8_t>(encrypted - kPayload);
    if (f.mode == 1) {
      EVP_CipherUpdate(e.ctx, frame.data(), &out, frame.data(), static_cast<int>(encrypted));
    } else {
      uint8_t nonce[12];
      std::memcpy(nonce, iv, 8);
      nonce[8] = nonce[9] = nonce[10] = 0;
      nonce[11] = static_cast<uint8_t>(i);
      EVP_CipherInit_ex(e.ctx, benchAes(3, f.keyLength), nullptr, key, nonce, 1);
      EVP_CipherUpdate(e.ctx, nullptr, &out, f.aad, kAadLength);
      EVP_CipherUpdate(e.ctx, frame.data(), &out, frame.data(), static_cast<int>(encrypted));
      EVP_CipherFinal_ex(e.ctx, nonce, &out);
      EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_GET_TAG, 16, frame.data() + encrypted);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

constexpr uint32_t kServerFrames = 64;  // below 256: the counter fits the nonce's last byte

void BM_SessionUnprotectFrame(benchmark::State& state) {
  FrameSetup f(state);
  const auto frames = serverFrames(f, kServerFrames);
  Encrypt_Session* session = f.session();
  uint32_t i = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    const uint32_t k = i++ % kServerFrames;
    std::memcpy(f.frame.data(), frames[k].data(), f.total);
    f.block.length = f.total;
    if (session->unprotectFrame(&f.block, k, f.aad, kAadLength, nullptr, nullptr) != kPayload) {
      state.SkipWithError("unprotectFrame failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
  session->release();
}

void BM_RawEvpUnprotectFrame(benchmark::State& state) {
  FrameSetup f(state);
  const auto frames = serverFrames(f, kServerFrames);
  const c_Cipher_Material& m = benchMaterial();
  EvpCtx e;
  const uint8_t* key = m.serverToClient(SessionKey::QOR_ENC);
  const uint8_t* iv = m.serverToClient(SessionKey::QOR_IV);
  if (f.mode == 1) {
    EVP_CipherInit_ex(e.ctx, benchAes(1, f.keyLength), nullptr, key, iv, 0);
    EVP_CIPHER_CTX_set_padding(e.ctx, 0);
  } else {
    EVP_CipherInit_ex(e.ctx, benchAes(3, f.keyLength), nullptr, key, nullptr, 0);
  }
  uint8_t nonce[12];
  std::memcpy(nonce, iv, 8);
  const uint32_t encrypted = f.total - f.tagLength;
  uint32_t i = 0;
  int out = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    const uint32_t k = i++ % kServerFrames;
    std::memcpy(f.frame.data(), frames[k].data(), f.total);
    bool ok = true;
    if (f.mode == 1) {
      EVP_CipherUpdate(e.ctx, f.frame.data(), &out, f.frame.data(), static_cast<int>(encrypted));
    } else {
      nonce[8] = nonce[9] = nonce[10] = 0;
      nonce[11] = static_cast<uint8_t>(k);
      EVP_CipherInit_ex(e.ctx, nullptr, nullptr, nullptr, nonce, -1);
      EVP_CipherUpdate(e.ctx, nullptr, &out, f.aad, kAadLength);
      EVP_CipherUpdate(e.ctx, f.frame.data(), &out, f.frame.data(), static_cast<int>(encrypted));
      EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_SET_TAG, 16, f.frame.data() + encrypted);
      ok = EVP_CipherFinal_ex(e.ctx, nonce, &out) == 1;
    }
    const uint8_t overhead = f.frame[encrypted - (f.mode == 3 ? 1 : 5)];
    if (!ok || encrypted - overhead != kPayload) {
      state.SkipWithError("raw decryption failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

// --- real-time records ----------------------------------------------------------------
// Arguments: suite mode (2 counter mode with HMAC-SHA-1, 3 GCM) and the
// real-time cipher choice (1 AES 128, 3 AES 256). Tags of 12 bytes.

constexpr uint32_t kRtTag = 12;
constexpr uint32_t kConnection = 0x01020304;

cRtSec* newRtSec(uint32_t mode, uint32_t choice, bool serverSide) {
  const c_Cipher_Material& m = benchMaterial();
  cRtSec* rt = mode == 2 ? static_cast<cRtSec*>(new cRtSecCtr(4)) : new cRtSecGcm(4);
  const uint8_t* c2s = m.clientToServer(SessionKey::RTQOR_ENC);
  const uint8_t* s2c = m.serverToClient(SessionKey::RTQOR_ENC);
  const uint8_t* c2sMac = m.clientToServer(SessionKey::RTQOR_MAC);
  const uint8_t* s2cMac = m.serverToClient(SessionKey::RTQOR_MAC);
  rt->init(choice, kRtTag, serverSide ? s2c : c2s, serverSide ? c2s : s2c, 32, serverSide ? s2cMac : c2sMac,
           serverSide ? c2sMac : s2cMac, 32, 1);
  return rt;
}

void rtBlock(uint8_t out[16], uint64_t sequence) {
  out[0] = 1;
  out[1] = 2;
  out[2] = 3;
  out[3] = 4;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(sequence >> (8 * i));
  out[12] = out[13] = out[14] = 0;
  out[15] = 1;
}

void BM_RtSeal(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0)), choice = static_cast<uint32_t>(state.range(1));
  cRtSec* rt = newRtSec(mode, choice, false);
  std::vector<uint8_t> header(kRtHeader, 0x11), payload(kPayload, 0x22);
  RequestBlock blocks[2] = {};
  blocks[0].data = header.data();
  blocks[0].length = kRtHeader;
  blocks[0].nextSegment = &blocks[1];
  blocks[1].data = payload.data();
  blocks[1].length = kPayload;
  uint64_t sequence = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    ++sequence;
    if (failed(rt->prepareOutgoing(blocks, kConnection, &sequence)) || failed(rt->sealOutgoing(blocks))) {
      state.SkipWithError("seal failed");
      break;
    }
    heapFree(blocks[1].nextSegment);  // the frame's owner frees the tag block with the chain
    blocks[1].nextSegment = nullptr;
  }
  reportAllocations(state, before);
  rt->release();
}

struct RawRtContext {
  EvpCtx cipher;
  EVP_MAC_CTX* mac = nullptr;
  ~RawRtContext() { EVP_MAC_CTX_free(mac); }
};

// EVP doing what one record costs: a cipher restart with the record's IV,
// then GCM over header and payload, or CTR and an HMAC-SHA-1 whose key
// stays prepared.
void rawRtSetup(RawRtContext& r, uint32_t mode, uint32_t choice, const uint8_t* key, const uint8_t* macKey,
                bool encrypt) {
  EVP_CipherInit_ex(r.cipher.ctx, benchAes(mode, choice == 1 ? 16 : 32), nullptr, key, nullptr, encrypt ? 1 : 0);
  if (mode == 2) {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    r.mac = EVP_MAC_CTX_new(hmac);
    EVP_MAC_free(hmac);
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
                            OSSL_PARAM_construct_end()};
    EVP_MAC_init(r.mac, macKey, 20, params);
  }
}

void BM_RawEvpRtSeal(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0)), choice = static_cast<uint32_t>(state.range(1));
  const c_Cipher_Material& m = benchMaterial();
  RawRtContext r;
  rawRtSetup(r, mode, choice, m.clientToServer(SessionKey::RTQOR_ENC), m.clientToServer(SessionKey::RTQOR_MAC), true);
  std::vector<uint8_t> record(kRtHeader + kPayload + 20, 0x33);
  uint8_t block[16], tag[20];
  uint64_t sequence = 0;
  int out = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    rtBlock(block, ++sequence);
    uint8_t* payload = record.data() + kRtHeader;
    if (mode == 3) {
      EVP_CipherInit_ex(r.cipher.ctx, nullptr, nullptr, nullptr, block, -1);
      EVP_CipherUpdate(r.cipher.ctx, nullptr, &out, record.data(), kRtHeader);
      EVP_CipherUpdate(r.cipher.ctx, payload, &out, payload, kPayload);
      EVP_CipherFinal_ex(r.cipher.ctx, tag, &out);
      EVP_CIPHER_CTX_ctrl(r.cipher.ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    } else {
      EVP_CipherInit_ex(r.cipher.ctx, nullptr, nullptr, nullptr, block, -1);
      EVP_CipherUpdate(r.cipher.ctx, payload, &out, payload, kPayload);
      size_t macLength = 0;
      EVP_MAC_init(r.mac, nullptr, 0, nullptr);
      EVP_MAC_update(r.mac, record.data(), kRtHeader);
      EVP_MAC_update(r.mac, payload, kPayload);
      EVP_MAC_final(r.mac, tag, &macLength, sizeof tag);
    }
    std::memcpy(record.data() + kRtHeader + kPayload, tag, kRtTag);
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

// Records the server sealed, sequences 1 to kRecords.
std::vector<std::vector<uint8_t>> serverRecords(uint32_t mode, uint32_t choice) {
  cRtSec* server = newRtSec(mode, choice, true);
  std::vector<std::vector<uint8_t>> records;
  for (uint64_t sequence = 1; sequence <= kRecords; ++sequence) {
    std::vector<uint8_t> header(kRtHeader, 0x11), payload(kPayload, static_cast<uint8_t>(sequence));
    RequestBlock blocks[2] = {};
    blocks[0].data = header.data();
    blocks[0].length = kRtHeader;
    blocks[0].nextSegment = &blocks[1];
    blocks[1].data = payload.data();
    blocks[1].length = kPayload;
    server->prepareOutgoing(blocks, kConnection, &sequence);
    server->sealOutgoing(blocks);
    std::vector<uint8_t> record = header;
    record.insert(record.end(), payload.begin(), payload.end());
    record.insert(record.end(), blocks[1].nextSegment->data, blocks[1].nextSegment->data + kRtTag);
    heapFree(blocks[1].nextSegment);
    records.push_back(std::move(record));
  }
  server->release();
  return records;
}

void BM_RtOpen(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0)), choice = static_cast<uint32_t>(state.range(1));
  const auto records = serverRecords(mode, choice);
  cRtSec* rt = newRtSec(mode, choice, false);
  std::vector<uint8_t> work(records[0].size());
  uint64_t i = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    const uint64_t k = i++ % kRecords;
    if (k == 0 && i > 1) {
      state.PauseTiming();  // sequences start over with a fresh protection
      rt->release();
      rt = newRtSec(mode, choice, false);
      state.ResumeTiming();
    }
    std::memcpy(work.data(), records[k].data(), work.size());
    const uint64_t sequence = k + 1;
    uint32_t stripped = 0;
    if (failed(rt->openIncoming(work.data(), static_cast<uint32_t>(work.size()), kRtHeader, &stripped, kConnection,
                                &sequence))) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
  rt->release();
}

void BM_RawEvpRtOpen(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0)), choice = static_cast<uint32_t>(state.range(1));
  const auto records = serverRecords(mode, choice);
  const c_Cipher_Material& m = benchMaterial();
  RawRtContext r;
  rawRtSetup(r, mode, choice, m.serverToClient(SessionKey::RTQOR_ENC), m.serverToClient(SessionKey::RTQOR_MAC),
             false);
  std::vector<uint8_t> work(records[0].size());
  uint8_t block[16], tag[20];
  uint64_t i = 0;
  int out = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    const uint64_t k = i++ % kRecords;
    std::memcpy(work.data(), records[k].data(), work.size());
    rtBlock(block, k + 1);
    uint8_t* payload = work.data() + kRtHeader;
    uint8_t* received = payload + kPayload;
    bool ok;
    if (mode == 3) {
      EVP_CipherInit_ex(r.cipher.ctx, nullptr, nullptr, nullptr, block, -1);
      EVP_CipherUpdate(r.cipher.ctx, nullptr, &out, work.data(), kRtHeader);
      EVP_CipherUpdate(r.cipher.ctx, payload, &out, payload, kPayload);
      EVP_CIPHER_CTX_ctrl(r.cipher.ctx, EVP_CTRL_AEAD_SET_TAG, kRtTag, received);
      ok = EVP_CipherFinal_ex(r.cipher.ctx, tag, &out) == 1;
    } else {
      size_t macLength = 0;
      EVP_MAC_init(r.mac, nullptr, 0, nullptr);
      EVP_MAC_update(r.mac, work.data(), kRtHeader + kPayload);
      EVP_MAC_final(r.mac, tag, &macLength, sizeof tag);
      ok = CRYPTO_memcmp(tag, received, kRtTag) == 0;
      EVP_CipherInit_ex(r.cipher.ctx, nullptr, nullptr, nullptr, block, -1);
      EVP_CipherUpdate(r.cipher.ctx, payload, &out, payload, kPayload);
    }
    if (!ok) {
      state.SkipWithError("raw open failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

// --- chain block walker --------------------------------------------------------------
// A 1400-byte frame in 2 to 4 chain blocks cut off the 16-byte grid, so a
// cipher block straddles every cut: walking it in 16-byte blocks next to
// gathering it with memcpy. Arguments: the block count, and 1 when the cuts
// also leave the following blocks' data at addresses that are not 4-byte
// aligned (every cipher block after a cut is then bounced).

struct WalkChain {
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<RequestBlock> blocks;
  WalkChain(int segments, bool misaligned) : blocks(segments) {
    std::memset(blocks.data(), 0, blocks.size() * sizeof(RequestBlock));
    uint32_t left = kPayload;
    for (int i = 0; i < segments; ++i) {
      const uint32_t n = i + 1 == segments ? left : kPayload / segments / 16 * 16 + (misaligned ? 3 : 4);
      buffers.emplace_back(n, static_cast<uint8_t>(i));
      blocks[i].data = buffers[i].data();
      blocks[i].length = n;
      blocks[i].nextSegment = i + 1 < segments ? &blocks[i + 1] : nullptr;
      left -= n;
    }
  }
};

void BM_ChainWalk(benchmark::State& state) {
  WalkChain chain(static_cast<int>(state.range(0)), state.range(1) != 0);
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    ChainBlockWalker walker;
    chainWalkerInit(&walker, chain.blocks.data());
    for (ChainBlockView* v = chainWalkerBegin(&walker, 16); v && v->available;) {
      benchmark::DoNotOptimize(v->data);
      chainWalkerAdvance(v, v->available);
    }
    chainWalkerEnd(&walker);
    chainWalkerDestroy(&walker);
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

void BM_ChainGatherMemcpy(benchmark::State& state) {
  WalkChain chain(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::vector<uint8_t> flat(kPayload);
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    uint32_t at = 0;
    for (const RequestBlock* b = chain.blocks.data(); b; b = b->nextSegment) {
      std::memcpy(flat.data() + at, b->data, b->length);
      at += b->length;
    }
    benchmark::DoNotOptimize(flat.data());
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

// --- key agreement (for information) ---------------------------------------------------

void BM_EcdhP256(benchmark::State& state) {
  std::unique_ptr<Crypto::ECDHKeyAgreement> peer(Crypto::ECDHKeyAgreement::create(1, 0));
  peer->generateKeyPair();
  uint32_t xl = 0, yl = 0;
  const uint8_t* x = peer->publicKeyX(&xl);
  const uint8_t* y = peer->publicKeyY(&yl);
  for (auto _ : state) {
    std::unique_ptr<Crypto::ECDHKeyAgreement> own(Crypto::ECDHKeyAgreement::create(1, 0));
    own->generateKeyPair();
    own->computeSharedSecret(x, xl, y, yl);
  }
}

}  // namespace

BENCHMARK(BM_SessionProtectFrame)->Args({1, 16})->Args({1, 32})->Args({3, 16})->Args({3, 32});
BENCHMARK(BM_RawEvpProtectFrame)->Args({1, 16})->Args({1, 32})->Args({3, 16})->Args({3, 32});
BENCHMARK(BM_SessionUnprotectFrame)->Args({1, 16})->Args({1, 32})->Args({3, 16})->Args({3, 32});
BENCHMARK(BM_RawEvpUnprotectFrame)->Args({1, 16})->Args({1, 32})->Args({3, 16})->Args({3, 32});
BENCHMARK(BM_RtSeal)->Args({3, 1})->Args({3, 3})->Args({2, 1})->Args({2, 3});
BENCHMARK(BM_RawEvpRtSeal)->Args({3, 1})->Args({3, 3})->Args({2, 1})->Args({2, 3});
BENCHMARK(BM_RtOpen)->Args({3, 1})->Args({3, 3})->Args({2, 1})->Args({2, 3});
BENCHMARK(BM_RawEvpRtOpen)->Args({3, 1})->Args({3, 3})->Args({2, 1})->Args({2, 3});
BENCHMARK(BM_ChainWalk)->ArgsProduct({{2, 3, 4}, {0, 1}});
BENCHMARK(BM_ChainGatherMemcpy)->ArgsProduct({{2, 3, 4}, {0, 1}});
BENCHMARK(BM_EcdhP256);
