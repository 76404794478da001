// The bulk arithmetic of the erasure code: multiplies source regions by a
// coefficient matrix into output regions, either all sources at once over a
// range they all hold in one piece, or one source region at a time
// accumulated (exclusive or) into the outputs, so sources held in pieces are
// neither copied nor padded. Two kernels give identical bytes: ISA-L's SIMD
// kernels over tables made from the coefficients, and the product-table loop
// of GaloisField that stays as the reference (and the only kernel in a build
// with KRV_FEC_SCALAR).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

class GaloisField;

enum class FecKernel : uint8_t {
  kScalar,  // one product-table lookup and one exclusive or per byte
  kIsal,    // ISA-L ec_encode_data_update
};

// Whether this build has the ISA-L kernel.
bool fecIsalAvailable();
// ISA-L when the build has it, else the scalar kernel.
FecKernel fecDefaultKernel();

class FecRegionCoder {
 public:
  // Room for coefficient matrices of up to maxRows x maxColumns. A kernel the
  // build lacks falls back to the scalar one.
  FecRegionCoder(const GaloisField* field, FecKernel kernel, uint32_t maxRows, uint32_t maxColumns);
  ~FecRegionCoder();
  FecRegionCoder(const FecRegionCoder&) = delete;
  FecRegionCoder& operator=(const FecRegionCoder&) = delete;

  Status status() const { return status_; }
  FecKernel kernel() const { return kernel_; }

  // Takes a rows x columns coefficient matrix whose rows lie `stride` bytes
  // apart: output r gets coefficient (r, j) times source j. The matrix
  // prepared last is kept, so preparing it again costs a comparison.
  // kStatusInvalidArg beyond the room.
  Status prepare(const uint8_t* coefficients, uint32_t rows, uint32_t columns, uint32_t stride);
  // outputs[r][offset .. offset + length) = the sum over j of
  // coefficient(r, j) x sources[j][0 .. length).
  void combine(const uint8_t* const* sources, size_t length, uint8_t* const* outputs, size_t offset);
  // outputs[r][offset .. offset + length) ^= coefficient(r, source) x bytes.
  void accumulate(uint32_t source, const uint8_t* bytes, size_t length, uint8_t* const* outputs, size_t offset);

 private:
  const GaloisField* field_;
  FecKernel kernel_;
  uint32_t maxRows_;
  uint32_t maxColumns_;
  uint32_t rows_ = 0;
  uint32_t columns_ = 0;
  uint8_t* coefficients_ = nullptr;  // rows x columns
  uint8_t* tables_ = nullptr;        // ISA-L: 32 bytes per coefficient
  Status status_ = kStatusFail;
};
