// The block machine, driven by scripts: send blocks and their parity, the
// encoding rate, and the receive window with reconstruction, in-order
// delivery, redundant and late symbols, flushes and resynchronisation. Every
// test ends with both heaps empty (the machine's destruction included).
#include "transport/fec/fec_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_encoder.h"
#include "transport/fec/fec_events.h"
#include "tests/transport/fec/fec_alloc_failure.h"
#include "tests/transport/fec/fec_test_support.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::testing::Bytes;
using krv::testing::fecField;
using krv::testing::fecRequest;

constexpr size_t kFrameRoom = 12;  // the real-time payload header in front of a symbol

using BlockIndex = std::pair<uint32_t, uint8_t>;

struct Step {
  enum Kind : uint8_t { kSend, kRepair, kRaise, kLower, kRate, kRecv, kTake, kFlush, kCount, kFailAllocs };
  Kind kind;
  uint32_t blockId = 0;
  uint8_t index = 0;
  uint64_t sequence = 0;
  uint32_t type = 0;
  uint32_t value = 0;
  bool flag = false;
  Status status = kStatusSuccess;
  RtaCounter counter = nullptr;
  std::vector<BlockIndex> datagrams = {};
};

// The steps of a script.
namespace machine_script {

// A source sent with its expected header (block id, index, n).
Step send(uint32_t length, uint32_t blockId, uint8_t index, uint8_t n) {
  return {.kind = Step::kSend, .blockId = blockId, .index = index, .type = n, .value = length};
}
// takeRepair for a block (0: any); index 0 expects nothing given.
Step repair(uint32_t blockId, uint8_t index, bool skipped) {
  return {.kind = Step::kRepair, .blockId = blockId, .index = index, .flag = skipped};
}
Step raise(Status s) { return {.kind = Step::kRaise, .status = s}; }
Step lower(Status s) { return {.kind = Step::kLower, .status = s}; }
Step rate(uint8_t nextN, bool parityOff) { return {.kind = Step::kRate, .value = nextN, .flag = parityOff}; }
// A received symbol of a block's real content; type 0: data or parity by index.
Step recv(uint32_t blockId, uint8_t index, uint64_t sequence, uint32_t type = 0) {
  return {.kind = Step::kRecv, .blockId = blockId, .index = index, .sequence = sequence, .type = type};
}
// Every datagram takeOutput gives now, in order.
Step take(std::vector<BlockIndex> datagrams) { return {.kind = Step::kTake, .datagrams = std::move(datagrams)}; }
Step flush(uint32_t mode) { return {.kind = Step::kFlush, .value = mode}; }
Step count(RtaCounter counter, uint32_t value) { return {.kind = Step::kCount, .value = value, .counter = counter}; }
Step failAllocs(uint32_t skip, uint32_t fail) {
  return {.kind = Step::kFailAllocs, .blockId = skip, .value = fail};
}

}  // namespace machine_script

struct Script {
  std::string name;
  uint8_t maxN;
  uint8_t maxK;
  uint32_t bandwidthLimit;
  std::vector<Step> steps;
};

class FecMachineTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(fecStatisticsLockInit(), kStatusSuccess);
    counters_ = std::make_unique<FecCounters>(&client_, &device_, &third_);
  }
  void TearDown() override {
    machine_.reset();
    krv::testing::stopFailingHeapAllocs();
    fecStatisticsLockDeinit();
    EngineTest::TearDown();
  }

  void make(uint8_t maxN, uint8_t maxK, uint32_t bandwidthLimit = 0) {
    machine_.reset();
    third_ = RtaStatistics{};
    maxN_ = maxN;
    maxK_ = maxK;
    machine_ = std::make_unique<FecMachine>(maxN, maxK, &fecField(), krv::testing::kFecTestHeadroom, counters_.get(),
                                            bandwidthLimit, 0x1234, 7);
    ASSERT_EQ(machine_->status(), kStatusSuccess);
  }

  // The content of source `index` of block `blockId`: 20 to 69 bytes.
  static Bytes source(uint32_t blockId, uint8_t index) {
    Bytes b(20 + (blockId * 7 + index * 13) % 50);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(blockId * 31 + index * 7 + i);
    return b;
  }

  // The symbol `index` of block `blockId` as its sender makes it.
  Bytes symbol(uint32_t blockId, uint8_t index) {
    if (index < maxK_) return source(blockId, index);
    FecEncoder encoder(maxN_, maxK_, &fecField(), krv::testing::kFecTestHeadroom);
    std::vector<Bytes> data;
    std::vector<std::vector<RequestBlock>> pieces(maxK_);
    std::vector<FecSymbol> sources;
    uint32_t longest = 0;
    for (uint8_t j = 0; j < maxK_; ++j) data.push_back(source(blockId, j));
    for (uint8_t j = 0; j < maxK_; ++j) {
      sources.push_back(krv::testing::fecSourceOver(data[j], pieces[j]));
      longest = std::max<uint32_t>(longest, static_cast<uint32_t>(data[j].size()));
    }
    std::vector<FecSymbol> parity(maxN_ - maxK_);
    EXPECT_EQ(encoder.encode(maxN_, maxK_, sources.data(), longest, parity.data()), kStatusSuccess);
    Bytes out = krv::testing::fecSymbolBytes(parity[index - maxK_]);
    for (FecSymbol& p : parity) fecClearSymbol(&p);
    return out;
  }

  Status receive(const FecHeader& h, uint32_t type, const Bytes& bytes, size_t room = kFrameRoom) {
    RequestBlock* r = fecRequest(bytes.data(), bytes.size(), room);
    return machine_->receiveSymbol(r, static_cast<uint16_t>(bytes.size()), r->data + room, h, type);
  }

  // Every datagram the machine gives now.
  std::vector<Bytes> takeAll() {
    std::vector<Bytes> out;
    for (;;) {
      FecDelivery d;
      EXPECT_EQ(machine_->takeOutput(&d), kStatusSuccess);
      if (!d.request) break;
      out.emplace_back(d.data + krv::testing::kFecTestHeadroom, d.data + d.length);
      fecReleaseRequest(d.request);
    }
    return out;
  }

  void run(const Script& script) {
    make(script.maxN, script.maxK, script.bandwidthLimit);
    for (size_t i = 0; i < script.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << script.name << ", step " << i);
      runStep(script.steps[i]);
    }
  }

  void runStep(const Step& s) {
    switch (s.kind) {
      case Step::kSend: {
        const Bytes bytes(s.value, static_cast<uint8_t>(s.value));
        RequestBlock* r = fecRequest(bytes.data(), bytes.size(), 0);
        FecHeader h{};
        ASSERT_EQ(machine_->addSource(r, static_cast<uint16_t>(s.value), static_cast<uint16_t>(s.value), r->data, &h),
                  kStatusSuccess);
        EXPECT_EQ(h.blockId, s.blockId);
        EXPECT_EQ(h.index, s.index);
        EXPECT_EQ(h.n, s.type);
        EXPECT_EQ(h.k, maxK_);
        break;
      }
      case Step::kRepair: {
        FecRepair p;
        const uint32_t id = s.blockId;
        ASSERT_EQ(machine_->takeRepair(id ? &id : nullptr, &p), kStatusSuccess);
        EXPECT_EQ(p.skipped, s.flag);
        if (s.index == 0) {
          EXPECT_EQ(p.data, nullptr);
          break;
        }
        ASSERT_NE(p.data, nullptr);
        EXPECT_EQ(p.header.index, s.index);
        if (id) {
          EXPECT_EQ(p.header.blockId, id);
        }
        heapFree(p.buffer);
        break;
      }
      case Step::kRaise: EXPECT_EQ(machine_->raiseRate(), s.status); break;
      case Step::kLower: EXPECT_EQ(machine_->lowerRate(), s.status); break;
      case Step::kRate:
        EXPECT_EQ(machine_->nextN(), s.value);
        EXPECT_EQ(machine_->parityOff(), s.flag);
        break;
      case Step::kRecv: {
        const uint32_t type = s.type ? s.type : (s.index < maxK_ ? kFecSymbolData : kFecSymbolParity);
        const FecHeader h{s.sequence, s.blockId, maxN_, maxK_, s.index};
        EXPECT_EQ(receive(h, type, symbol(s.blockId, s.index)), s.status);
        break;
      }
      case Step::kTake: {
        std::vector<Bytes> expected;
        for (auto [b, i] : s.datagrams) expected.push_back(source(b, i));
        EXPECT_EQ(takeAll(), expected);
        break;
      }
      case Step::kFlush: machine_->flush(s.value); break;
      case Step::kCount: EXPECT_EQ(third_.*s.counter, s.value); break;
      case Step::kFailAllocs: krv::testing::failHeapAllocs(s.blockId, s.value); break;
    }
  }

  RtaStatistics client_{}, device_{}, third_{};
  std::unique_ptr<FecCounters> counters_;
  std::unique_ptr<FecMachine> machine_;
  uint8_t maxN_ = 0;
  uint8_t maxK_ = 0;
};

constexpr RtaCounter kBlocksWithoutParity = &RtaStatistics::FECBlocksWithoutParity;
constexpr RtaCounter kEncoded = &RtaStatistics::FECEncodedBlocks;
constexpr RtaCounter kEncodeFailures = &RtaStatistics::FECEncodeFailures;
constexpr RtaCounter kDecoded = &RtaStatistics::FECDecodeSuccesses;
constexpr RtaCounter kDecodeFailures = &RtaStatistics::FECDecodeFailures;
constexpr RtaCounter kRecovered = &RtaStatistics::FECRecoveredPackets;
constexpr RtaCounter kRedundant = &RtaStatistics::FECRedundantParityDiscards;
constexpr RtaCounter kOutOfWindow = &RtaStatistics::FECOutOfWindowDiscards;
constexpr RtaCounter kWraps = &RtaStatistics::FECBlockIdWraps;

std::vector<Script> machineScripts() {
  using namespace machine_script;
  const uint32_t kCombinedData = kFecSymbolDataCombined;
  const uint32_t kCombinedParity = kFecSymbolParityCombined;
  return {
      {"send blocks are numbered 1, 2, 3 with n = maxN",
       6, 4, 0,
       {send(10, 1, 0, 6), send(11, 1, 1, 6), send(12, 1, 2, 6), send(13, 1, 3, 6),
        repair(1, 4, false), send(10, 2, 0, 6), send(10, 2, 1, 6), send(10, 2, 2, 6), send(10, 2, 3, 6),
        repair(1, 5, false), repair(1, 0, false), repair(0, 4, false), send(10, 3, 0, 6), send(10, 3, 1, 6),
        send(10, 3, 2, 6), send(10, 3, 3, 6), repair(2, 5, false), repair(3, 4, false), repair(0, 5, false),
        repair(0, 0, false), count(kEncoded, 3)}},
      {"parity of two blocks ago that was never taken is dropped",
       6, 4, 0,
       {send(5, 1, 0, 6), send(5, 1, 1, 6), send(5, 1, 2, 6), send(5, 1, 3, 6), send(5, 2, 0, 6),
        send(5, 2, 1, 6), send(5, 2, 2, 6), send(5, 2, 3, 6), send(5, 3, 0, 6), send(5, 3, 1, 6),
        send(5, 3, 2, 6), send(5, 3, 3, 6), repair(1, 0, false), repair(0, 4, false)}},
      {"bandwidth limit 100: sources of 60 and 200 go without parity",
       6, 4, 100,
       {send(60, 1, 0, 6), send(200, 1, 1, 6), send(60, 1, 2, 6), send(60, 1, 3, 6), count(kBlocksWithoutParity, 1),
        count(kEncoded, 0), repair(1, 0, true), repair(1, 0, true), repair(1, 0, false)}},
      {"bandwidth limit 0: the same sources get parity",
       6, 4, 0,
       {send(60, 1, 0, 6), send(200, 1, 1, 6), send(60, 1, 2, 6), send(60, 1, 3, 6), count(kBlocksWithoutParity, 0),
        count(kEncoded, 1), repair(1, 4, false)}},
      {"rate ladder between k + 1 and maxN, and parity off below",
       6, 4, 0,
       {rate(6, false), raise(kStatusFail), lower(kStatusSuccess), rate(5, false), lower(kStatusFail), rate(5, true),
        send(9, 1, 0, 5), send(9, 1, 1, 5), send(9, 1, 2, 5), send(9, 1, 3, 5), count(kBlocksWithoutParity, 1),
        repair(0, 0, true), raise(kStatusSuccess), rate(6, false), lower(kStatusSuccess), send(9, 2, 0, 5),
        send(9, 2, 1, 5), send(9, 2, 2, 5), send(9, 2, 3, 5), repair(2, 4, false), repair(2, 0, false)}},
      {"a failed encoding closes the block without parity and the next one starts",
       6, 4, 0,
       {send(30, 1, 0, 6), send(30, 1, 1, 6), send(30, 1, 2, 6), failAllocs(2, 1), send(30, 1, 3, 6),
        count(kEncodeFailures, 1), count(kBlocksWithoutParity, 1), repair(1, 0, true), send(30, 2, 0, 6),
        send(30, 2, 1, 6), send(30, 2, 2, 6), send(30, 2, 3, 6), count(kEncoded, 1), repair(2, 4, false)}},

      {"sources 0, 1, 3 and parity 4 rebuild source 2, delivered in order",
       6, 4, 0,
       {recv(1, 0, 1), take({{1, 0}}), recv(1, 1, 2), take({{1, 1}}), recv(1, 3, 3), take({}), recv(1, 4, 4),
        count(kDecoded, 1), count(kRecovered, 1), take({{1, 2}, {1, 3}}), recv(2, 0, 5), take({{2, 0}})}},
      {"all sources: no decode, and late symbols of the two blocks before are redundant",
       6, 4, 0,
       {recv(1, 0, 1), recv(1, 1, 2), recv(1, 2, 3), recv(1, 3, 4), count(kDecoded, 0),
        take({{1, 0}, {1, 1}, {1, 2}, {1, 3}}), recv(1, 4, 5), count(kRedundant, 1), recv(1, 1, 6),
        count(kRedundant, 2), take({}), recv(2, 0, 7), recv(2, 1, 8), recv(2, 2, 9), recv(2, 3, 10),
        take({{2, 0}, {2, 1}, {2, 2}, {2, 3}}), recv(1, 5, 11), count(kRedundant, 3), count(kDecodeFailures, 0),
        recv(3, 0, 12), take({{3, 0}})}},
      {"a duplicate and a symbol beyond k are redundant",
       6, 4, 0,
       {recv(1, 0, 1), recv(1, 0, 2), count(kRedundant, 1), recv(1, 4, 3), recv(1, 5, 4), recv(1, 1, 5),
        count(kDecoded, 1), count(kRecovered, 2), recv(1, 3, 6), count(kRedundant, 2),
        take({{1, 0}, {1, 1}, {1, 2}, {1, 3}})}},
      {"a sequence not above the last is out of window",
       6, 4, 0,
       {recv(1, 0, 5), recv(1, 1, 5), recv(1, 1, 4), count(kOutOfWindow, 2), recv(1, 1, 6), take({{1, 0}, {1, 1}})}},
      {"the parity half of a combined frame shares its sequence",
       6, 4, 0,
       {recv(1, 0, 1), recv(1, 1, 2), recv(1, 2, 3, kCombinedData), recv(1, 4, 3, kCombinedParity),
        count(kOutOfWindow, 0), count(kDecoded, 1), take({{1, 0}, {1, 1}, {1, 2}, {1, 3}})}},
      {"a symbol for block c + 5 gives up current and next and makes it current",
       6, 4, 0,
       {recv(1, 0, 1), recv(1, 2, 2), recv(2, 1, 3), recv(6, 1, 4), count(kDecodeFailures, 1),
        take({{1, 0}, {1, 2}, {2, 1}}), recv(6, 0, 5), take({{6, 0}, {6, 1}}), recv(5, 2, 6), count(kRedundant, 1),
        recv(7, 0, 7), recv(6, 2, 8), take({{6, 2}})}},
      {"combined data of block c + 2 moves on by one block",
       6, 4, 0,
       {recv(1, 0, 1), take({{1, 0}}), recv(2, 0, 2), recv(3, 0, 3, kCombinedData), count(kDecodeFailures, 1),
        take({{2, 0}}), recv(2, 4, 3, kCombinedParity), recv(2, 1, 4), recv(2, 2, 5), count(kDecoded, 1),
        take({{2, 1}, {2, 2}, {2, 3}, {3, 0}})}},
      {"a flushed block lets its later data through and drops its parity",
       6, 4, 0,
       {recv(1, 0, 1), recv(1, 2, 2), flush(1), take({{1, 0}, {1, 2}}), recv(1, 3, 3), take({{1, 3}}), recv(1, 4, 4),
        count(kRedundant, 0), take({})}},
      {"flush 2 gives up the next block too, rebuilt sources included",
       6, 4, 0,
       {recv(1, 0, 1), recv(2, 0, 2), recv(2, 4, 3), recv(2, 5, 4), recv(2, 3, 5), count(kDecoded, 1), flush(2),
        take({{1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}})}},
      {"a sequence jump of 2^32 resynchronises on the new block",
       6, 4, 0,
       {recv(1, 0, 1), take({{1, 0}}), recv(9, 0, 2 + (uint64_t{1} << 32)), count(kWraps, 1), take({{9, 0}}),
        recv(1, 1, 3 + (uint64_t{1} << 32)), take({})}},
  };
}

TEST_F(FecMachineTest, Scripts) {
  for (const Script& s : machineScripts()) run(s);
}

// The Decisions on received headers: an index must name a slot of the block
// and n and k must fit the flow and the block; refused symbols are released.
TEST_F(FecMachineTest, RefusesSymbolsThatDoNotFit) {
  make(6, 4);
  krv::testing::EventCapture events;
  const Bytes bytes(20, 1);
  struct Case {
    const char* name;
    FecHeader h;
    uint32_t type;
    size_t room;
  };
  const Case cases[] = {
      {"index n", {1, 1, 6, 4, 6}, kFecSymbolParity, kFrameRoom},
      {"index 31", {1, 1, 6, 4, 31}, kFecSymbolParity, kFrameRoom},
      {"index beyond a smaller n", {1, 1, 5, 4, 5}, kFecSymbolParity, kFrameRoom},
      {"k 0", {1, 1, 6, 0, 0}, kFecSymbolData, kFrameRoom},
      {"n equal to k", {1, 1, 4, 4, 0}, kFecSymbolData, kFrameRoom},
      {"n above maxN", {1, 1, 7, 4, 0}, kFecSymbolData, kFrameRoom},
      {"k above maxK", {1, 1, 6, 5, 0}, kFecSymbolData, kFrameRoom},
      {"more parity than the code has", {1, 1, 6, 3, 5}, kFecSymbolParity, kFrameRoom},
      {"type 1", {1, 1, 6, 4, 0}, kFecSymbolEmpty, kFrameRoom},
      {"type 6", {1, 1, 6, 4, 0}, 6, kFrameRoom},
      {"data without room for the header", {1, 1, 6, 4, 0}, kFecSymbolData, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(receive(c.h, c.type, bytes, c.room), kStatusFail) << c.name;
  EXPECT_GE(events.count(krv::fec::EV_EC_RTQOR_GENERAL_ERROR), std::size(cases));

  // n and k unlike the block the symbol would join.
  ASSERT_EQ(receive({1, 1, 6, 4, 0}, kFecSymbolData, source(1, 0)), kStatusSuccess);
  EXPECT_EQ(receive({2, 1, 5, 4, 1}, kFecSymbolData, bytes), kStatusFail);
  EXPECT_EQ(receive({3, 1, 6, 3, 1}, kFecSymbolData, bytes), kStatusFail);
  EXPECT_EQ(takeAll(), std::vector<Bytes>{source(1, 0)});
  EXPECT_EQ(machine_->currentBlock().total, 1u);

  // A symbol outside its request.
  RequestBlock* r = fecRequest(bytes.data(), bytes.size(), kFrameRoom);
  EXPECT_EQ(machine_->receiveSymbol(r, 20, r->data + r->length + 1, {4, 1, 6, 4, 1}, kFecSymbolData), kStatusFail);
  EXPECT_EQ(machine_->receiveSymbol(nullptr, 20, nullptr, {5, 1, 6, 4, 1}, kFecSymbolData), kStatusFail);
  r = fecRequest(bytes.data(), bytes.size(), kFrameRoom);
  EXPECT_EQ(machine_->receiveSymbol(r, 21, r->data + kFrameRoom, {6, 1, 6, 4, 1}, kFecSymbolData), kStatusFail)
      << "a length beyond the request's bytes";
  EXPECT_EQ(machine_->currentBlock().total, 1u);
}

TEST_F(FecMachineTest, ReportsTheReceiveWindow) {
  make(6, 4);
  krv::testing::EventCapture events;
  ASSERT_EQ(receive({1, 1, 6, 4, 0}, kFecSymbolData, source(1, 0)), kStatusSuccess);
  ASSERT_EQ(receive({1, 1, 6, 4, 1}, kFecSymbolData, source(1, 1)), kStatusSuccess);
  ASSERT_EQ(receive({2, 2, 6, 4, 0}, kFecSymbolData, source(2, 0)), kStatusSuccess);
  EXPECT_TRUE(events.reported(krv::fec::EV_EC_DECODE_FIRST_RECEIVE, 0x1234u, 7u, 1u, 6u, 4u, 0u, uint64_t{1}))
      << events.dump();
  EXPECT_TRUE(events.reported(krv::fec::EV_EC_DECODE_OUT_OF_WINDOW, 0x1234u, 7u, 1u, 6u, 4u, 1u, uint64_t{1}));
  EXPECT_TRUE(events.reported(krv::fec::EV_EC_DECODE_NEXT_BLOCK, 0x1234u, 7u, 2u, 6u, 4u, 0u, uint64_t{2}));
  machine_->flush(2);
  EXPECT_TRUE(events.reported(krv::fec::EV_EC_DECODE_FAILURE_RECOVERY, 0x1234u, 7u, 1u, 1u, 3u));
  EXPECT_TRUE(events.reported(krv::fec::EV_EC_DECODE_FAILURE_RECOVERY, 0x1234u, 7u, 2u, 1u, 3u));
}

TEST_F(FecMachineTest, ConstructionRefusals) {
  FecCounters unusable(&client_, nullptr, &third_);
  struct Case {
    uint8_t maxN, maxK;
    bool field;
    FecCounters* counters;
  };
  const Case cases[] = {{4, 4, true, counters_.get()}, {2, 0, true, counters_.get()},
                        {6, 4, false, counters_.get()}, {6, 4, true, nullptr}, {6, 4, true, &unusable}};
  for (const Case& c : cases) {
    FecMachine m(c.maxN, c.maxK, c.field ? &fecField() : nullptr, krv::testing::kFecTestHeadroom, c.counters, 0, 1, 1);
    EXPECT_EQ(m.status(), kStatusFail);
    FecHeader h;
    RequestBlock* r = fecRequest(nullptr, 0, kFrameRoom);
    EXPECT_EQ(m.addSource(r, 0, 0, r->data, &h), kStatusFail);
    fecReleaseRequest(r);
  }
  // Each allocation of the construction in turn fails; nothing is left behind.
  uint32_t skip = 0;
  for (;; ++skip) {
    krv::testing::failHeapAllocs(skip, 1);
    FecMachine m(6, 4, &fecField(), krv::testing::kFecTestHeadroom, counters_.get(), 0, 1, 1);
    krv::testing::stopFailingHeapAllocs();
    if (succeeded(m.status())) break;
  }
  EXPECT_GE(skip, 5u);  // coder, generator, its temporary, three slot arrays at least
}

}  // namespace
