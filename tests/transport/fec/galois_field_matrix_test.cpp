// GF(2^8) tables and matrices: the vectors worked out by hand, the table
// invariants, inversion, the systematic generator and the failures.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transport/fec/fec_events.h"
#include "transport/fec/fec_trace.h"
#include "transport/fec/galois_field.h"
#include "transport/fec/gf_matrix.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const GaloisField& field() {
  static const auto f = std::make_unique<GaloisField>();
  return *f;
}

Bytes elements(const GFMatrix& m) { return Bytes(m.elements(), m.elements() + m.rows() * m.columns()); }

GFMatrix* load(GFMatrix& m, const Bytes& values) {
  std::copy(values.begin(), values.end(), m.elements());
  return &m;
}

TEST(FecEvents, TableIsWellFormed) { EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::fec::kFecEvents)); }

TEST(FecEvents, TraceNamesTheUnitAfterItsLastBackslash) {
  krv::testing::EventCapture events;
  fecTrace("common\\fec\\encoder", 42);
  fecTrace("transport/fec/fecMachine", 7);
  EXPECT_TRUE(events.reported(krv::fec::EV_EC_RTQOR_GENERAL_ERROR, "encoder", 42u)) << events.dump();
  EXPECT_TRUE(events.reported(krv::fec::EV_EC_RTQOR_GENERAL_ERROR, "transport/fec/fecMachine", 7u));
}

TEST(GaloisField, HandWorkedValues) {
  const GaloisField& f = field();
  EXPECT_EQ(f.status(), kStatusSuccess);
  EXPECT_EQ(f.multiply(2, 0x80), 0x1D);
  EXPECT_EQ(f.power(8), 0x1D);
  EXPECT_EQ(f.power(254), 0x8E);
  EXPECT_EQ(f.inverse(2), 0x8E);
  EXPECT_EQ(f.productTable[0x8E][2], 1);
  EXPECT_EQ(f.inverse(1), 1);
  EXPECT_EQ(f.inverse(0), 0);
}

TEST(GaloisField, TableInvariants) {
  const GaloisField& f = field();
  EXPECT_EQ(f.expTable[0], 1);
  for (uint32_t i = 0; i < 255; ++i) EXPECT_EQ(f.logTable[f.expTable[i]], i);
  for (uint32_t x = 1; x < 256; ++x) {
    EXPECT_EQ(f.expTable[f.logTable[x]], x);
    EXPECT_EQ(f.multiply(static_cast<uint8_t>(x), f.inverse(static_cast<uint8_t>(x))), 1) << x;
  }
  for (uint32_t x = 0; x < 256; ++x) {
    EXPECT_EQ(f.productTable[0][x], 0);
    EXPECT_EQ(f.productTable[x][0], 0);
  }
  // Multiplication agrees with carry-less multiplication reduced by 0x11D.
  for (uint32_t a = 0; a < 256; a += 7) {
    for (uint32_t b = 0; b < 256; b += 5) {
      uint32_t p = 0;
      for (uint32_t bit = 0; bit < 8; ++bit) {
        if (b & (1u << bit)) p ^= a << bit;
      }
      for (int bit = 15; bit >= 8; --bit) {
        if (p & (1u << bit)) p ^= 0x11Du << (bit - 8);
      }
      EXPECT_EQ(f.multiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), p) << a << " x " << b;
    }
  }
}

class GFMatrixTest : public krv::testing::EngineTest {};

TEST_F(GFMatrixTest, VandermondeAndGeneratorForThreeAndTwo) {
  GFMatrix v(3, 2, &field());
  ASSERT_EQ(v.fillVandermonde(), kStatusSuccess);
  EXPECT_EQ(elements(v), (Bytes{1, 0, 1, 1, 1, 2}));
  ASSERT_EQ(v.invert(2), kStatusSuccess);
  EXPECT_EQ(Bytes(v.elements(), v.elements() + 4), (Bytes{1, 0, 1, 1}));
  GFMatrix g(3, 2, &field());
  ASSERT_EQ(g.makeSystematic(), kStatusSuccess);
  EXPECT_EQ(elements(g), (Bytes{1, 0, 0, 1, 3, 2}));
}

TEST_F(GFMatrixTest, GeneratorForSixAndFour) {
  GFMatrix g(6, 4, &field());
  ASSERT_EQ(g.makeSystematic(), kStatusSuccess);
  EXPECT_EQ(Bytes(g.row(0), g.row(4)), (Bytes{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Bytes(g.row(4), g.row(4) + 4), (Bytes{0x77, 0x40, 0x38, 0x0E}));
  EXPECT_EQ(Bytes(g.row(5), g.row(5) + 4), (Bytes{0xC7, 0xA7, 0x0D, 0x6C}));
}

// Any k rows of a systematic generator are independent.
TEST_F(GFMatrixTest, AnyKRowsOfTheGeneratorInvert) {
  constexpr uint8_t n = 8;
  constexpr uint8_t k = 5;
  GFMatrix g(n, k, &field());
  ASSERT_EQ(g.makeSystematic(), kStatusSuccess);
  for (uint32_t mask = 0; mask < (1u << n); ++mask) {
    if (__builtin_popcount(mask) != k) continue;
    GFMatrix m(k, k, &field());
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (mask & (1u << i)) std::copy_n(g.row(i), k, m.elements() + k * r++);
    }
    GFMatrix original(k, k, &field());
    std::copy_n(m.elements(), k * k, original.elements());
    ASSERT_EQ(m.invert(k), kStatusSuccess) << mask;
    GFMatrix product(k, k, &field());
    ASSERT_EQ(m.multiply(original.elements(), m.elements(), product.elements(), k, k, k, k), kStatusSuccess);
    GFMatrix identity(k, k, &field());
    identity.setIdentity(k);
    EXPECT_TRUE(product.equals(identity)) << mask;
  }
}

TEST_F(GFMatrixTest, Inversions) {
  GFMatrix swap(2, 2, &field());
  ASSERT_EQ(load(swap, {0, 1, 1, 0})->invert(2), kStatusSuccess);
  EXPECT_EQ(elements(swap), (Bytes{0, 1, 1, 0}));

  krv::testing::EventCapture events;
  GFMatrix singular(2, 2, &field());
  EXPECT_EQ(load(singular, {1, 1, 1, 1})->invert(2), kStatusFail);
  EXPECT_EQ(events.count(krv::fec::EV_EC_RTQOR_GENERAL_ERROR), 1u);  // traced once

  GFMatrix one(1, 1, &field());
  ASSERT_EQ(load(one, {0x53})->invert(1), kStatusSuccess);
  EXPECT_EQ(elements(one)[0], field().inverse(0x53));
  GFMatrix zero(1, 1, &field());
  EXPECT_EQ(zero.invert(1), kStatusFail);
  EXPECT_EQ(one.invert(2), kStatusFail);  // larger than the matrix
}

TEST_F(GFMatrixTest, MultiplyChecksShapes) {
  GFMatrix m(2, 2, &field());
  const uint8_t a[] = {1, 2, 3, 4};
  const uint8_t b[] = {5, 6, 7, 8};
  uint8_t c[4] = {9, 9, 9, 9};
  EXPECT_EQ(m.multiply(a, b, c, 2, 2, 1, 2), kStatusFail);
  EXPECT_EQ(Bytes(c, c + 4), (Bytes{9, 9, 9, 9}));  // nothing written
  EXPECT_EQ(m.multiply(a, b, nullptr, 2, 2, 2, 2), kStatusFail);
  EXPECT_EQ(m.multiply(nullptr, nullptr, nullptr, 0, 2, 2, 2), kStatusSuccess);
  ASSERT_EQ(m.multiply(a, b, c, 2, 2, 2, 2), kStatusSuccess);
  const GaloisField& f = field();
  EXPECT_EQ(c[0], f.multiply(1, 5) ^ f.multiply(2, 7));
  EXPECT_EQ(c[3], f.multiply(3, 6) ^ f.multiply(4, 8));
}

TEST_F(GFMatrixTest, UnusableMatricesFailEveryOperation) {
  krv::testing::EventCapture events;
  GFMatrix noRows(0, 3, &field());
  GFMatrix noColumns(3, 0, &field());
  EXPECT_EQ(events.count(krv::fec::EV_EC_RTQOR_GENERAL_ERROR), 0u);  // no trace for an empty shape
  GFMatrix noField(2, 2, nullptr);
  for (GFMatrix* m : {&noRows, &noColumns, &noField}) {
    EXPECT_EQ(m->status(), kStatusFail);
    EXPECT_EQ(m->setIdentity(0), kStatusFail);
    EXPECT_EQ(m->fillVandermonde(), kStatusFail);
    EXPECT_EQ(m->makeSystematic(), kStatusFail);
    EXPECT_EQ(m->invert(0), kStatusFail);
    EXPECT_EQ(m->multiply(nullptr, nullptr, nullptr, 0, 0, 0, 0), kStatusFail);
  }
  GFMatrix wide(2, 3, &field());
  EXPECT_EQ(wide.fillVandermonde(), kStatusFail);  // fewer rows than columns
  EXPECT_EQ(wide.makeSystematic(), kStatusFail);
  EXPECT_EQ(wide.setIdentity(3), kStatusFail);
  EXPECT_EQ(wide.setIdentity(2), kStatusSuccess);
  EXPECT_FALSE(wide.equals(noRows));
}

}  // namespace
