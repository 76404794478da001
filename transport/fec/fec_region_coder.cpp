#include "transport/fec/fec_region_coder.h"

#include <cstring>

#include "transport/fec/galois_field.h"
#include "core/heap.h"

#if KRV_FEC_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

constexpr uint32_t kIsalTableBytes = 32;  // per coefficient
constexpr uint32_t kRegionMaxRows = 255;
constexpr size_t kIsalShortRun = 32;  // below it ISA-L falls back to its own byte loop

}  // namespace

bool fecIsalAvailable() { return KRV_FEC_HAVE_ISAL != 0; }

FecKernel fecDefaultKernel() { return fecIsalAvailable() ? FecKernel::kIsal : FecKernel::kScalar; }

FecRegionCoder::FecRegionCoder(const GaloisField* field, FecKernel kernel, uint32_t maxRows, uint32_t maxColumns)
    : field_(field),
      kernel_(fecIsalAvailable() ? kernel : FecKernel::kScalar),
      maxRows_(maxRows),
      maxColumns_(maxColumns) {
  if (!field || failed(field->status()) || maxRows == 0 || maxColumns == 0 || maxRows > kRegionMaxRows ||
      maxColumns > kRegionMaxRows) {
    return;
  }
  const uint64_t cells = uint64_t{maxRows} * maxColumns;
  coefficients_ = static_cast<uint8_t*>(heapAlloc(utilityHeap(), cells, 0));
  if (kernel_ == FecKernel::kIsal) {
    tables_ = static_cast<uint8_t*>(heapAlloc(utilityHeap(), cells * kIsalTableBytes, 0));
  }
  if (coefficients_ && (kernel_ != FecKernel::kIsal || tables_)) status_ = kStatusSuccess;
}

FecRegionCoder::~FecRegionCoder() {
  if (coefficients_) heapFree(coefficients_);
  if (tables_) heapFree(tables_);
}

Status FecRegionCoder::prepare(const uint8_t* coefficients, uint32_t rows, uint32_t columns, uint32_t stride) {
  if (failed(status_)) return status_;
  if (!coefficients || rows == 0 || columns == 0 || rows > maxRows_ || columns > maxColumns_ || stride < columns) {
    return kStatusInvalidArg;
  }
  // The tables of the matrix prepared last are still at hand.
  bool same = rows == rows_ && columns == columns_;
  for (uint32_t r = 0; same && r < rows; ++r) {
    same = std::memcmp(coefficients_ + r * columns, coefficients + r * stride, columns) == 0;
  }
  if (same) return kStatusSuccess;
  rows_ = rows;
  columns_ = columns;
  for (uint32_t r = 0; r < rows; ++r) std::memcpy(coefficients_ + r * columns, coefficients + r * stride, columns);
#if KRV_FEC_HAVE_ISAL
  if (kernel_ == FecKernel::kIsal) {
    ec_init_tables(static_cast<int>(columns), static_cast<int>(rows), coefficients_, tables_);
  }
#endif
  return kStatusSuccess;
}

void FecRegionCoder::combine(const uint8_t* const* sources, size_t length, uint8_t* const* outputs, size_t offset) {
  if (failed(status_) || length == 0 || !sources || !outputs) return;
  uint8_t* shifted[kRegionMaxRows];
  for (uint32_t r = 0; r < rows_; ++r) shifted[r] = outputs[r] + offset;
#if KRV_FEC_HAVE_ISAL
  if (kernel_ == FecKernel::kIsal) {
    ec_encode_data(static_cast<int>(length), static_cast<int>(columns_), static_cast<int>(rows_), tables_,
                   const_cast<uint8_t**>(sources), shifted);
    return;
  }
#endif
  for (uint32_t r = 0; r < rows_; ++r) std::memset(shifted[r], 0, length);
  for (uint32_t j = 0; j < columns_; ++j) accumulate(j, sources[j], length, shifted, 0);
}

void FecRegionCoder::accumulate(uint32_t source, const uint8_t* bytes, size_t length, uint8_t* const* outputs,
                                size_t offset) {
  if (failed(status_) || source >= columns_ || length == 0 || !bytes || !outputs) return;
#if KRV_FEC_HAVE_ISAL
  // Short runs (the length bytes, short tails) cost less through the table.
  if (kernel_ == FecKernel::kIsal && length >= kIsalShortRun) {
    uint8_t* shifted[kRegionMaxRows];
    for (uint32_t r = 0; r < rows_; ++r) shifted[r] = outputs[r] + offset;
    ec_encode_data_update(static_cast<int>(length), static_cast<int>(columns_), static_cast<int>(rows_),
                          static_cast<int>(source), tables_, const_cast<uint8_t*>(bytes), shifted);
    return;
  }
#endif
  for (uint32_t r = 0; r < rows_; ++r) {
    const uint8_t c = coefficients_[r * columns_ + source];
    if (c == 0) continue;
    const uint8_t* times = field_->productTable[c];
    uint8_t* out = outputs[r] + offset;
    for (size_t b = 0; b < length; ++b) out[b] ^= times[bytes[b]];
  }
}
