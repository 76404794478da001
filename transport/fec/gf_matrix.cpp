#include "transport/fec/gf_matrix.h"

#include <algorithm>
#include <cstring>

#include "transport/fec/fec_trace.h"
#include "transport/fec/galois_field.h"
#include "core/heap.h"

namespace {

constexpr char kGfMatrixUnit[] = "transport/fec/gFMatrix";

}  // namespace

GFMatrix::GFMatrix(uint8_t rows, uint8_t columns, const GaloisField* field)
    : rows_(rows), columns_(columns), field_(field) {
  if (rows == 0 || columns == 0) return;  // unusable, not an error worth a trace
  if (!field || failed(field->status())) {
    fail(__LINE__);
    return;
  }
  elements_ = static_cast<uint8_t*>(heapAlloc(utilityHeap(), uint64_t{rows} * columns, 0));
  if (!elements_) {
    fail(__LINE__);
    return;
  }
  status_ = kStatusSuccess;
}

GFMatrix::~GFMatrix() {
  status_ = kStatusFail;
  if (elements_) heapFree(elements_);
}

Status GFMatrix::fail(uint32_t line) const {
  fecTrace(kGfMatrixUnit, line);
  return kStatusFail;
}

Status GFMatrix::setIdentity(uint32_t size) {
  if (failed(status_) || size > rows_ || size > columns_) return fail(__LINE__);
  for (uint32_t r = 0; r < size; ++r) {
    uint8_t* row = elements_ + r * columns_;
    std::memset(row, 0, size);
    row[r] = 1;
  }
  return kStatusSuccess;
}

Status GFMatrix::fillVandermonde() {
  if (failed(status_) || rows_ < columns_) return fail(__LINE__);
  std::memset(elements_, 0, columns_);
  elements_[0] = 1;
  for (uint32_t i = 1; i < rows_; ++i) {
    for (uint32_t j = 0; j < columns_; ++j) elements_[i * columns_ + j] = field_->power(j * (i - 1));
  }
  return kStatusSuccess;
}

Status GFMatrix::makeSystematic() {
  if (failed(status_) || rows_ < columns_) return fail(__LINE__);
  const uint32_t n = rows_;
  const uint32_t k = columns_;
  GFMatrix v(rows_, columns_, field_);
  if (failed(v.fillVandermonde()) || failed(v.invert(k))) return fail(__LINE__);
  // Rows k..n-1 of V times the inverse of its top block, which now holds it.
  if (failed(multiply(v.elements_ + k * k, v.elements_, elements_ + k * k, n - k, k, k, k)) ||
      failed(setIdentity(k))) {
    return fail(__LINE__);
  }
  return kStatusSuccess;
}

Status GFMatrix::invert(uint32_t size) {
  if (failed(status_) || size > rows_ || size > columns_) return fail(__LINE__);
  const uint32_t s = size;
  const uint32_t stride = columns_;
  uint8_t* m = elements_;
  uint8_t usedColumn[256] = {};
  uint8_t pivotRow[256];
  uint8_t pivotColumn[256];

  for (uint32_t t = 0; t < s; ++t) {
    // The last nonzero element, in row-major order, of an unused row and column.
    uint32_t pr = s;
    uint32_t pc = s;
    for (uint32_t r = 0; r < s; ++r) {
      if (usedColumn[r] == 1) continue;
      for (uint32_t c = 0; c < s; ++c) {
        if (usedColumn[c] == 0 && m[r * stride + c] != 0) {
          pr = r;
          pc = c;
        }
      }
    }
    if (pr == s) return fail(__LINE__);  // singular
    ++usedColumn[pc];
    if (pr != pc) {
      for (uint32_t l = 0; l < s; ++l) std::swap(m[pr * stride + l], m[pc * stride + l]);
    }
    pivotRow[t] = static_cast<uint8_t>(pr);
    pivotColumn[t] = static_cast<uint8_t>(pc);

    uint8_t* pivot = m + pc * stride;
    const uint8_t p = pivot[pc];
    if (p == 0) return fail(__LINE__);
    const uint8_t pInverse = field_->inverse(p);
    pivot[pc] = 1;
    for (uint32_t l = 0; l < s; ++l) pivot[l] = field_->multiply(pivot[l], pInverse);

    for (uint32_t r = 0; r < s; ++r) {
      if (r == pc) continue;
      uint8_t* row = m + r * stride;
      const uint8_t f = row[pc];
      if (f == 0) continue;
      row[pc] = 0;
      const uint8_t* times = field_->productTable[f];
      for (uint32_t l = 0; l < s; ++l) row[l] ^= times[pivot[l]];
    }
  }
  for (uint32_t t = s; t-- > 0;) {
    if (pivotRow[t] == pivotColumn[t]) continue;
    for (uint32_t r = 0; r < s; ++r) std::swap(m[r * stride + pivotRow[t]], m[r * stride + pivotColumn[t]]);
  }
  return kStatusSuccess;
}

Status GFMatrix::multiply(const uint8_t* a, const uint8_t* b, uint8_t* c, uint32_t aRows, uint32_t aColumns,
                          uint32_t bRows, uint32_t bColumns) const {
  if (failed(status_) || aColumns != bRows || (aRows > 0 && (!a || !b || !c))) return fail(__LINE__);
  for (uint32_t i = 0; i < aRows; ++i) {
    for (uint32_t j = 0; j < bColumns; ++j) {
      uint8_t sum = 0;
      for (uint32_t l = 0; l < aColumns; ++l) sum ^= field_->multiply(a[i * aColumns + l], b[l * bColumns + j]);
      c[i * bColumns + j] = sum;
    }
  }
  return kStatusSuccess;
}

bool GFMatrix::equals(const GFMatrix& other) const {
  if (rows_ != other.rows_ || columns_ != other.columns_) return false;
  if (!elements_ || !other.elements_) return elements_ == other.elements_;
  return std::memcmp(elements_, other.elements_, size_t{rows_} * columns_) == 0;
}
