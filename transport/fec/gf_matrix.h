// Matrices over GF(2^8) with the few operations the erasure code needs:
// identity, Vandermonde fill, the systematic generator, in-place inversion
// and multiplication. Elements are bytes in row-major order, zero-filled at
// construction and held in the utility heap; a matrix belongs to the object
// that made it and is used by one thread at a time.
//
// Every operation returns 0 or kStatusFail; a failure is traced (fecTrace)
// first. A matrix that could not be built (zero rows or columns, no memory)
// is unusable and every operation on it fails.
#pragma once

#include <cstdint>

#include "core/status.h"

class GaloisField;

class GFMatrix {
 public:
  GFMatrix(uint8_t rows, uint8_t columns, const GaloisField* field);
  virtual ~GFMatrix();
  GFMatrix(const GFMatrix&) = delete;
  GFMatrix& operator=(const GFMatrix&) = delete;

  Status status() const { return status_; }
  uint8_t rows() const { return rows_; }
  uint8_t columns() const { return columns_; }
  uint8_t* elements() { return elements_; }
  const uint8_t* elements() const { return elements_; }
  uint8_t at(uint32_t row, uint32_t column) const { return elements_[row * columns_ + column]; }
  const uint8_t* row(uint32_t r) const { return elements_ + r * columns_; }

  // The leading size x size block becomes the identity; fails when size
  // exceeds the rows or the columns.
  Status setIdentity(uint32_t size);
  // Row 0 is [1, 0, ..., 0]; row i >= 1 holds 2^(j x (i - 1)) in column j,
  // the powers of the point 2^(i-1). Fails with fewer rows than columns.
  Status fillVandermonde();
  // Makes this n x k matrix (n >= k) the systematic generator V x (V_top)^-1:
  // the identity on top, the parity coefficients below; any k of its rows are
  // independent.
  Status makeSystematic();
  // Inverts the leading size x size block in place (Gauss-Jordan with full
  // pivoting); fails on a singular block, which is then left part-way.
  Status invert(uint32_t size);
  // C = A x B on raw row-major buffers with this matrix's field; fails when
  // aColumns differs from bRows or a buffer is missing, and then writes
  // nothing. aRows = 0 writes nothing and succeeds.
  Status multiply(const uint8_t* a, const uint8_t* b, uint8_t* c, uint32_t aRows, uint32_t aColumns, uint32_t bRows,
                  uint32_t bColumns) const;
  // Same rows, columns and element bytes.
  bool equals(const GFMatrix& other) const;

 private:
  Status fail(uint32_t line) const;

  uint8_t rows_;
  uint8_t columns_;
  uint8_t* elements_ = nullptr;
  const GaloisField* field_;
  Status status_ = kStatusFail;
};
