// The erasure code: parity of hand-worked blocks, the coded-symbol form,
// rebuilding from any k of n symbols with both kernels giving the same bytes,
// and the refusals.
#include "transport/fec/fec_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "transport/fec/gf_matrix.h"
#include "core/heap.h"
#include "tests/transport/fec/fec_alloc_failure.h"
#include "tests/transport/fec/fec_test_support.h"
#include "tests/fixtures/engine_test.h"

namespace {

using krv::testing::Bytes;
using krv::testing::fecField;
using krv::testing::fecSourceOver;
using krv::testing::fecSymbolBytes;


class FecEncoderTest : public krv::testing::EngineTest {
 protected:
  void TearDown() override {
    krv::testing::stopFailingHeapAllocs();
    for (FecSymbol& s : owned_) fecClearSymbol(&s);
    owned_.clear();
    EngineTest::TearDown();
  }

  // Slots whose buffers the test frees at the end.
  std::vector<FecSymbol>& keep(std::vector<FecSymbol>& slots) {
    for (FecSymbol& s : slots) {
      if (s.buffer) {
        FecSymbol copy = s;
        copy.request = nullptr;
        owned_.push_back(copy);
        s.buffer = nullptr;
      }
    }
    return slots;
  }

  uint32_t liveBlocks() const { return heapLiveBlocks(fastHeap()) + heapLiveBlocks(utilityHeap()); }

  std::vector<FecSymbol> owned_;
};

uint32_t longest(const std::vector<Bytes>& sources) {
  size_t m = 0;
  for (const Bytes& s : sources) m = std::max(m, s.size());
  return static_cast<uint32_t>(m);
}

TEST_F(FecEncoderTest, ThreeAndTwoByHand) {
  FecEncoder encoder(3, 2, &fecField(), krv::testing::kFecTestHeadroom);
  ASSERT_EQ(encoder.status(), kStatusSuccess);
  Bytes a = {0x41};
  Bytes bc = {0x42, 0x43};
  std::vector<RequestBlock> pa, pb;
  FecSymbol sources[2] = {fecSourceOver(a, pa), fecSourceOver(bc, pb)};
  FecSymbol parity[1];
  ASSERT_EQ(encoder.encode(3, 2, sources, 2, parity), kStatusSuccess);
  // 3 x (01 00 41 00) + 2 x (02 00 42 43)
  EXPECT_EQ(fecSymbolBytes(parity[0]), (Bytes{0x07, 0x00, 0x47, 0x86}));
  EXPECT_EQ(parity[0].index, 2);
  EXPECT_EQ(parity[0].type, kFecSymbolParity);

  // The second source and the parity rebuild "A".
  std::vector<FecSymbol> slots(3);
  slots[1] = sources[1];
  slots[2] = parity[0];
  ASSERT_EQ(encoder.decode(slots.data(), 3, 2), kStatusSuccess);
  const auto* buffer = static_cast<const uint8_t*>(slots[0].buffer);
  ASSERT_NE(buffer, nullptr);
  keep(slots);
  ASSERT_EQ(owned_.size(), 2u);  // the rebuilt source and the parity
  const FecSymbol& rebuilt = slots[0];
  EXPECT_EQ(rebuilt.present, 1);
  EXPECT_EQ(rebuilt.index, 0);
  EXPECT_EQ(rebuilt.length, 1);
  EXPECT_EQ(rebuilt.data[0], 0x41);
  // headroom + 2 bytes before the length field, headroom + 4 before the data
  EXPECT_EQ(rebuilt.data, buffer + krv::testing::kFecTestHeadroom + 4);
  EXPECT_EQ(buffer[krv::testing::kFecTestHeadroom + 2], 1);
  EXPECT_EQ(buffer[krv::testing::kFecTestHeadroom + 3], 0);
}

// The coded source of L bytes is L (low byte first), the bytes, then zeros
// to 2 + M: parity computed by hand over coded sources built here.
TEST_F(FecEncoderTest, ParityCoversTheCodedSources) {
  FecEncoder encoder(6, 4, &fecField(), krv::testing::kFecTestHeadroom);
  std::vector<Bytes> data;
  for (size_t n : {10u, 20u, 30u, 40u}) {
    Bytes d(n);
    std::iota(d.begin(), d.end(), static_cast<uint8_t>(n));
    data.push_back(d);
  }
  std::vector<std::vector<RequestBlock>> pieces(4);
  std::vector<FecSymbol> sources;
  for (size_t j = 0; j < 4; ++j) sources.push_back(fecSourceOver(data[j], pieces[j], 7));
  std::vector<FecSymbol> parity(2);
  ASSERT_EQ(encoder.encode(6, 4, sources.data(), 40, parity.data()), kStatusSuccess);
  keep(parity);

  const GaloisField& f = fecField();
  for (uint32_t r = 0; r < 2; ++r) {
    ASSERT_EQ(parity[r].length, 42);
    Bytes expected(42, 0);
    for (size_t j = 0; j < 4; ++j) {
      Bytes coded(42, 0);
      coded[0] = static_cast<uint8_t>(data[j].size());
      std::copy(data[j].begin(), data[j].end(), coded.begin() + 2);
      const uint8_t c = encoder.generator()->at(4 + r, static_cast<uint32_t>(j));
      for (size_t b = 0; b < 42; ++b) expected[b] ^= f.multiply(c, coded[b]);
    }
    EXPECT_EQ(fecSymbolBytes(parity[r]), expected) << r;
  }
}

TEST_F(FecEncoderTest, AllSourcesPresentAllocatesNothing) {
  FecEncoder encoder(6, 4, &fecField(), krv::testing::kFecTestHeadroom);
  std::vector<Bytes> data = {{1}, {2, 2}, {3}, {}};
  std::vector<std::vector<RequestBlock>> pieces(4);
  std::vector<FecSymbol> slots(6);
  for (size_t j = 0; j < 4; ++j) slots[j] = fecSourceOver(data[j], pieces[j]);
  const uint32_t before = liveBlocks();
  EXPECT_EQ(encoder.decode(slots.data(), 6, 4), kStatusSuccess);
  EXPECT_EQ(liveBlocks(), before);
  slots[2] = FecSymbol{};
  EXPECT_EQ(encoder.decode(slots.data(), 6, 4), kStatusIncomplete);  // three symbols for k = 4
}

TEST_F(FecEncoderTest, EmptySourceStillCountsItsLength) {
  FecEncoder encoder(3, 2, &fecField(), krv::testing::kFecTestHeadroom);
  Bytes empty;
  Bytes x = {'X', 'Y', 'Z'};
  std::vector<RequestBlock> pe, px;
  FecSymbol sources[2] = {fecSourceOver(empty, pe), fecSourceOver(x, px)};
  std::vector<FecSymbol> slots(3);
  ASSERT_EQ(encoder.encode(3, 2, sources, 3, &slots[2]), kStatusSuccess);
  slots[1] = sources[1];
  ASSERT_EQ(encoder.decode(slots.data(), 3, 2), kStatusSuccess);
  keep(slots);
  EXPECT_EQ(slots[0].present, 1);
  EXPECT_EQ(slots[0].length, 0);
}

// A parity whose bytes rebuild a length longer than the block allows: the
// block is corrupt and nothing rebuilt is kept.
TEST_F(FecEncoderTest, CorruptBlockKeepsNothing) {
  FecEncoder encoder(3, 2, &fecField(), krv::testing::kFecTestHeadroom);
  Bytes a = {1, 2, 3};
  Bytes b = {4};
  std::vector<RequestBlock> pa, pb;
  FecSymbol sources[2] = {fecSourceOver(a, pa), fecSourceOver(b, pb)};
  std::vector<FecSymbol> slots(3);
  ASSERT_EQ(encoder.encode(3, 2, sources, 3, &slots[2]), kStatusSuccess);
  keep(slots);
  slots[2].data = static_cast<uint8_t*>(owned_[0].buffer);
  slots[2].data[1] ^= 0x10;  // the combined length bytes
  slots[1] = sources[1];
  const uint32_t before = liveBlocks();
  EXPECT_EQ(encoder.decode(slots.data(), 3, 2), kStatusCheckFailed);
  EXPECT_EQ(liveBlocks(), before);
  EXPECT_EQ(slots[0].present, 0);

  // Parity shorter than the two length bytes rebuilds nothing either.
  FecEncoder single(3, 1, &fecField(), krv::testing::kFecTestHeadroom);
  Bytes stub = {7};
  std::vector<RequestBlock> ps;
  std::vector<FecSymbol> onlyParity(3);
  onlyParity[2] = fecSourceOver(stub, ps);
  onlyParity[2].type = kFecSymbolParity;
  const uint32_t withSingle = liveBlocks();
  EXPECT_EQ(single.decode(onlyParity.data(), 3, 1), kStatusCheckFailed);
  EXPECT_EQ(liveBlocks(), withSingle);
}

TEST_F(FecEncoderTest, Refusals) {
  struct Shape {
    uint32_t maxN, maxK, headroom;
    bool field;
    Status status;
  };
  const Shape shapes[] = {{6, 4, 8, true, kStatusSuccess}, {4, 4, 8, true, kStatusFail}, {3, 4, 8, true, kStatusFail},
                          {2, 0, 8, true, kStatusFail},    {6, 4, 6, true, kStatusFail}, {6, 4, 8, false, kStatusFail},
                          {31, 30, 0, true, kStatusSuccess}};
  for (const Shape& s : shapes) {
    FecEncoder e(s.maxN, s.maxK, s.field ? &fecField() : nullptr, s.headroom);
    EXPECT_EQ(e.status(), s.status) << s.maxN << "/" << s.maxK << "/" << s.headroom;
  }

  FecEncoder encoder(6, 4, &fecField(), krv::testing::kFecTestHeadroom);
  std::vector<Bytes> data(5, Bytes(10, 1));
  std::vector<std::vector<RequestBlock>> pieces(5);
  std::vector<FecSymbol> sources;
  for (size_t j = 0; j < 5; ++j) sources.push_back(fecSourceOver(data[j], pieces[j]));
  std::vector<FecSymbol> parity(3);
  struct Call {
    uint32_t n, k, maxLength;
    Status status;
  };
  const Call calls[] = {{7, 4, 10, kStatusFail},    {6, 5, 10, kStatusFail},   {4, 4, 10, kStatusFail},
                        {3, 4, 10, kStatusFail},    {6, 0, 10, kStatusFail},   {6, 4, 9, kStatusFail},
                        {6, 4, 65534, kStatusFail}, {5, 4, 10, kStatusSuccess}};
  for (const Call& c : calls) {
    EXPECT_EQ(encoder.encode(c.n, c.k, sources.data(), c.maxLength, parity.data()), c.status)
        << c.n << "/" << c.k << "/" << c.maxLength;
    keep(parity);
  }
  EXPECT_EQ(owned_.size(), 1u);  // only the last call made parity
  EXPECT_EQ(encoder.encode(6, 4, nullptr, 10, parity.data()), kStatusFail);
  EXPECT_EQ(encoder.decode(nullptr, 6, 4), kStatusFail);
  EXPECT_EQ(encoder.decode(parity.data(), 7, 4), kStatusFail);
  EXPECT_EQ(encoder.decode(parity.data(), 6, 3), kStatusFail);  // three parity positions, two parity rows
}

TEST_F(FecEncoderTest, AllocationFailureLeavesWhatWasMade) {
  FecEncoder encoder(6, 4, &fecField(), krv::testing::kFecTestHeadroom);
  std::vector<Bytes> data(4, Bytes(10, 1));
  std::vector<std::vector<RequestBlock>> pieces(4);
  std::vector<FecSymbol> sources;
  for (size_t j = 0; j < 4; ++j) sources.push_back(fecSourceOver(data[j], pieces[j]));
  std::vector<FecSymbol> parity(2);
  krv::testing::failHeapAllocs(1, 1);  // the second parity buffer
  EXPECT_EQ(encoder.encode(6, 4, sources.data(), 10, parity.data()), kStatusFail);
  krv::testing::stopFailingHeapAllocs();
  EXPECT_NE(parity[0].buffer, nullptr);
  keep(parity);  // the caller frees it
}

// One encoder through blocks of changing n and changing losses: what it
// keeps from one block (tables, the inverse of the losses) never leaks into
// the next. A fresh scalar encoder is the reference.
TEST_F(FecEncoderTest, ConsecutiveBlocksOfOtherShapesAndLosses) {
  FecEncoder encoder(6, 4, &fecField(), krv::testing::kFecTestHeadroom);
  std::mt19937 rng(7);
  const uint32_t ns[] = {6, 5, 6, 6, 5, 6};
  const std::vector<uint32_t> losses[] = {{0, 1}, {2}, {0, 1}, {1, 3}, {3}, {1, 3}};
  for (size_t round = 0; round < std::size(ns); ++round) {
    SCOPED_TRACE(round);
    const uint32_t n = ns[round];
    std::vector<Bytes> data(4);
    for (Bytes& d : data) {
      d.resize(100 + rng() % 200);
      for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
    }
    std::vector<std::vector<RequestBlock>> pieces(4);
    std::vector<FecSymbol> sources;
    for (uint32_t j = 0; j < 4; ++j) sources.push_back(fecSourceOver(data[j], pieces[j]));
    std::vector<FecSymbol> parity(n - 4), reference(n - 4);
    ASSERT_EQ(encoder.encode(n, 4, sources.data(), longest(data), parity.data()), kStatusSuccess);
    FecEncoder scalar(6, 4, &fecField(), krv::testing::kFecTestHeadroom, FecKernel::kScalar);
    ASSERT_EQ(scalar.encode(n, 4, sources.data(), longest(data), reference.data()), kStatusSuccess);
    for (uint32_t r = 0; r < n - 4; ++r) EXPECT_EQ(fecSymbolBytes(parity[r]), fecSymbolBytes(reference[r]));

    std::vector<FecSymbol> slots(n);
    for (uint32_t j = 0; j < 4; ++j) slots[j] = sources[j];
    for (uint32_t r = 0; r < n - 4; ++r) slots[4 + r] = parity[r];
    for (uint32_t lost : losses[round]) slots[lost] = FecSymbol{};
    ASSERT_EQ(encoder.decode(slots.data(), n, 4), kStatusSuccess);
    for (uint32_t lost : losses[round]) EXPECT_EQ(fecSymbolBytes(slots[lost]), data[lost]) << lost;
    for (uint32_t lost : losses[round]) heapFree(slots[lost].buffer);
    keep(parity);
    keep(reference);
  }
}

// Any k of n symbols rebuild every source, for random shapes, lengths and
// pieces; the ISA-L and the scalar kernels give the same bytes.
TEST_F(FecEncoderTest, AnyKOfNRebuildEveryKernelAlike) {
  std::mt19937 rng(20240611);
  const bool isal = fecIsalAvailable();
  for (int round = 0; round < 60; ++round) {
    const uint32_t k = 1 + rng() % 30;
    const uint32_t n = k + 1 + rng() % (31 - k);
    SCOPED_TRACE(testing::Message() << "round " << round << ": n " << n << " k " << k);
    std::vector<Bytes> data(k);
    for (Bytes& d : data) {
      d.resize(rng() % 4 == 0 ? rng() % 3 : rng() % 1500);
      for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
    }
    std::vector<std::vector<RequestBlock>> pieces(k);
    std::vector<FecSymbol> sources;
    for (uint32_t j = 0; j < k; ++j) sources.push_back(fecSourceOver(data[j], pieces[j], 1 + rng() % 700));

    FecEncoder scalar(n, k, &fecField(), krv::testing::kFecTestHeadroom, FecKernel::kScalar);
    FecEncoder fast(n, k, &fecField(), krv::testing::kFecTestHeadroom, FecKernel::kIsal);
    ASSERT_EQ(fast.kernel(), isal ? FecKernel::kIsal : FecKernel::kScalar);
    std::vector<FecSymbol> paritySlow(n - k), parityFast(n - k);
    ASSERT_EQ(scalar.encode(n, k, sources.data(), longest(data), paritySlow.data()), kStatusSuccess);
    ASSERT_EQ(fast.encode(n, k, sources.data(), longest(data), parityFast.data()), kStatusSuccess);
    for (uint32_t r = 0; r < n - k; ++r) ASSERT_EQ(fecSymbolBytes(paritySlow[r]), fecSymbolBytes(parityFast[r]));

    // A random k of the n symbols, for each kernel.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(k);
    std::vector<FecSymbol> slotsSlow(n), slotsFast(n);
    for (uint32_t i : order) {
      slotsSlow[i] = i < k ? sources[i] : paritySlow[i - k];
      slotsFast[i] = i < k ? sources[i] : parityFast[i - k];
    }
    ASSERT_EQ(scalar.decode(slotsSlow.data(), n, k), kStatusSuccess);
    ASSERT_EQ(fast.decode(slotsFast.data(), n, k), kStatusSuccess);
    for (uint32_t j = 0; j < k; ++j) {
      ASSERT_EQ(slotsSlow[j].present, 1) << j;
      EXPECT_EQ(fecSymbolBytes(slotsSlow[j]), data[j]) << j;
      EXPECT_EQ(fecSymbolBytes(slotsFast[j]), data[j]) << j;
    }
    // Free the rebuilt sources and the parity (the slots hold copies of the
    // parity slots, so those are freed once, through the parity arrays).
    for (uint32_t j = 0; j < k; ++j) {
      if (slotsSlow[j].buffer) heapFree(slotsSlow[j].buffer);
      if (slotsFast[j].buffer) heapFree(slotsFast[j].buffer);
    }
    keep(paritySlow);
    keep(parityFast);
  }
}

}  // namespace
