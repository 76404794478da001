// Frames through the authentication engine next to raw OpenSSL doing the
// cipher work alone, on one core: 1400-byte frames posted with
// authPostTxFrame / authPostRxFrame, routed by the "auth" drain to the frame
// handlers and protected inline ("toss-crypto" without threads) until the
// tunnel's completion, per suite (CBC, GCM); and the event queue's post and
// drain next to a mutex and a deque. Each reports the C allocations per
// frame or event (the target is none per frame).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/support/allocation_count.h"
#include "auth/auth_entity_services.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/bind_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/frame_records.h"
#include "auth/engine/binding_connection.h"
#include "security/session/cipher_material.h"
#include "security/session/encrypt_session.h"
#include "core/packet_queue.h"
#include "core/worker_pools.h"
#include "services/auth/auth_services.h"
#include "services/hvx/hvx_services.h"

namespace {

constexpr uint32_t kPayload = 1400;
constexpr uint32_t kAadLength = 8;

// The bench's entity table: one that starts and holds no entity.
class BenchEntityTable final : public MissingEntityTable {
 public:
  // It starts, and takes what it is handed; otherwise a table without entities.
  Status authEntityInit() override { return 0; }
  Status authEntityResetCredentials(uint32_t) override { return 0; }
  Status authEntityEndHold(uint32_t) override { return 0; }
  Status authEntityStoreUserValue(uint32_t, const void*, uint32_t, const char*, const char*) override { return 0; }
  Status authEntityOnUserAtDesktop(uint32_t, const char16_t*) override { return 0; }
  Status authEntityOnUserAtTray(uint32_t) override { return 0; }
  Status authEntityStoreCredentials(uint32_t, const char16_t*, const char16_t*, const char16_t*) override {
    return kStatusFail;
  }
};

// The tunnel's side: counts completions and failures.
class BenchTunnel final : public StoppedHvxBindingServices {
 public:
  void hvxRxFrameComplete(uint32_t, uint32_t, RequestBlock*, uint32_t, uint8_t*, uint8_t, Status s) override {
    ++completed;
    failed += s != 0;
  }
  void hvxTxFrameComplete(uint32_t, uint32_t, void*, Status s) override {
    ++completed;
    failed += s != 0;
  }
  void hvxRxRtFrameComplete(uint32_t, void*, uint32_t, Status) override {}
  void hvxTxRtFrameComplete(uint32_t, void*, Status) override {}
  Status hvxSendBindingMessage(uint32_t, uint32_t, uint8_t*, uint32_t) override { return 0; }
  uint64_t completed = 0;
  uint64_t failed = 0;
};

// A bound binding's machine: every frame goes to the common handlers.
class BenchState final : public BindFSM {
 public:
  const char* name() const override { return "Bench"; }
};
class BenchMachine final : public BaseBindTreeCtx {
 public:
  explicit BenchMachine(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    static BenchState state;
    currentState = &state;
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override { bindFsmDispatchCommon(currentState, c, r); }
};
BaseBindTreeCtx* benchMakeMachine(BndCtx* c) { return new BenchMachine(c); }

const c_Cipher_Material& benchAuthMaterial() {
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

// The engine with one binding whose send and receive sessions are the suite's.
struct BenchEngine {
  BenchEntityTable table;
  BenchTunnel tunnel;
  uint32_t bindingId = 0;
  c_SecHvxConnectionClnt* connection = nullptr;

  explicit BenchEngine(uint32_t suite, uint32_t tagLength) {
    setAuthEntityTableServices(&table);
    setHvxBindingServices(&tunnel);
    authSetMachineMakers({benchMakeMachine, nullptr, nullptr});
    authCreateThread();
    tossStart();
    authNewBinding(1, nullptr, &bindingId, kAuthBindingProtocolHvx, 0, 0, kAuthEntityNone, 0);
    authDrainQueue();
    connection = authBindingTableLookup(bindingId)->connection;
    connection->installNewestSession(Encrypt_Session::create(7, suite, tagLength, &benchAuthMaterial()));
    connection->activateRxSession();
    connection->activateTxSession();
  }
  ~BenchEngine() {
    authShutdown();
    tossShutdown();
    tossCleanup();
    authSetMachineMakers({});
    setHvxBindingServices(nullptr);
    setAuthEntityTableServices(nullptr);
  }
};

struct BenchFrame {
  uint32_t total;
  std::vector<uint8_t> bytes;
  RequestBlock block{};
  uint8_t aad[kAadLength] = {1, 2, 3, 4, 5, 6, 7, 8};
  alignas(8) uint8_t record[kAuthFrameRecordSize] = {};
  explicit BenchFrame(uint32_t mode) {
    const uint32_t checksum = mode == 3 ? 0 : 4, pad = mode == 3 ? 1 : 16, tag = mode == 3 ? 16 : 0;
    total = kPayload + (pad - (kPayload + checksum + 2) % pad) % pad + checksum + 2 + tag;
    bytes.assign(total, 0x5A);
    block.data = bytes.data();
    block.length = total;
  }
  AuthEventRecord* eventRecord() { return reinterpret_cast<AuthEventRecord*>(record); }
};

void benchReport(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(krv::bench::allocationCount() - before) /
                                                   static_cast<double>(std::max<int64_t>(1, state.iterations())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

// Argument: mode (1 CBC suite 7, 3 GCM suite 17).
void BM_AuthTxFrame(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0));
  BenchEngine engine(mode == 3 ? 17 : 7, mode == 3 ? 16 : 0);
  BenchFrame f(mode);
  uint32_t sequence = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    authPostTxFrame(1, engine.bindingId, f.eventRecord(), nullptr, nullptr, ++sequence, &f, &f.block,
                    f.total - kPayload, nullptr, nullptr, 0, 1, f.aad, kAadLength);
    authDrainQueue();
  }
  benchReport(state, before);
  if (engine.tunnel.failed) state.SkipWithError("frames failed");
}

void BM_RawEvpTxFrame(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0));
  BenchFrame f(mode);
  const c_Cipher_Material& m = benchAuthMaterial();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t* key = m.clientToServer(SessionKey::QOR_ENC);
  const uint8_t* iv = m.clientToServer(SessionKey::QOR_IV);
  EVP_CipherInit_ex(ctx, mode == 3 ? EVP_aes_256_gcm() : EVP_aes_256_cbc(), nullptr, key, mode == 3 ? nullptr : iv,
                    1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  uint8_t nonce[12] = {};
  std::memcpy(nonce, iv, 8);
  uint32_t counter = 0;
  int out = 0;
  const uint32_t encrypted = f.total - (mode == 3 ? 16 : 0);
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    if (mode == 3) {
      ++counter;
      std::memcpy(nonce + 8, &counter, 4);
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, -1);
      EVP_CipherUpdate(ctx, nullptr, &out, f.aad, kAadLength);
      EVP_CipherUpdate(ctx, f.bytes.data(), &out, f.bytes.data(), static_cast<int>(encrypted));
      EVP_CipherFinal_ex(ctx, nonce, &out);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, f.bytes.data() + encrypted);
    } else {
      EVP_CipherUpdate(ctx, f.bytes.data(), &out, f.bytes.data(), static_cast<int>(encrypted));
    }
    benchmark::ClobberMemory();
  }
  benchReport(state, before);
  EVP_CIPHER_CTX_free(ctx);
}

// Received GCM frames: each iteration puts a server frame back in place (the
// receive opens it in place) and posts it.
void BM_AuthRxFrameGcm(benchmark::State& state) {
  BenchEngine engine(17, 16);
  BenchFrame f(3);
  const c_Cipher_Material& m = benchAuthMaterial();
  std::vector<std::vector<uint8_t>> frames;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint32_t encrypted = f.total - 16;
  for (uint32_t i = 0; i < 64; ++i) {
    std::vector<uint8_t> frame(f.total, static_cast<uint8_t>(i));
    frame[encrypted - 2] = 1;
    frame[encrypted - 1] = 2;
    uint8_t nonce[12];
    std::memcpy(nonce, m.serverToClient(SessionKey::QOR_IV), 8);
    const uint32_t be = __builtin_bswap32(i);
    std::memcpy(nonce + 8, &be, 4);
    int out = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, m.serverToClient(SessionKey::QOR_ENC), nonce, 1);
    EVP_CipherUpdate(ctx, nullptr, &out, f.aad, kAadLength);
    EVP_CipherUpdate(ctx, frame.data(), &out, frame.data(), static_cast<int>(encrypted));
    EVP_CipherFinal_ex(ctx, nonce, &out);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, frame.data() + encrypted);
    frames.push_back(std::move(frame));
  }
  EVP_CIPHER_CTX_free(ctx);
  uint32_t i = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    const uint32_t k = i++ % 64;
    std::memcpy(f.bytes.data(), frames[k].data(), f.total);
    f.block.length = f.total;
    authPostRxFrame(1, engine.bindingId, f.eventRecord(), &f.block, nullptr, 0, k, f.aad, kAadLength);
    authDrainQueue();
  }
  benchReport(state, before);
  if (engine.tunnel.failed) state.SkipWithError("frames failed");
}

// The event queue: post one event and drain it, against a mutex and a deque.
void BM_AuthQueuePostDrain(benchmark::State& state) {
  BenchEngine engine(17, 16);
  const uint32_t uid = 1000;
  for (auto _ : state) {
    authPostEntityEvent(AuthEntityEventCode::DESKTOP_USER_LOGOFF, 0, 4, &uid);
    authDrainQueue();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MutexDequePostDrain(benchmark::State& state) {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> queue;
  const uint32_t uid = 1000;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(mu);
      queue.emplace_back(reinterpret_cast<const uint8_t*>(&uid), reinterpret_cast<const uint8_t*>(&uid) + 4);
    }
    std::lock_guard<std::mutex> g(mu);
    while (!queue.empty()) {
      benchmark::DoNotOptimize(queue.front().data());
      queue.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_AuthTxFrame)->Arg(1)->Arg(3);
BENCHMARK(BM_RawEvpTxFrame)->Arg(1)->Arg(3);
BENCHMARK(BM_AuthRxFrameGcm);
BENCHMARK(BM_AuthQueuePostDrain);
BENCHMARK(BM_MutexDequePostDrain);
