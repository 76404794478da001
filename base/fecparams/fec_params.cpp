#include "base/fecparams/fec_params.h"

#include "base/tlv/tlv_fields.h"

uint64_t fecParamsEncode(const FecParamRecord& record, void* buffer, uint64_t bufferSize) {
  const uint32_t* w = record.words;
  uint64_t size = 0;
  // Field identifiers in list order: 1, 2, 13, 3, 4, ... 12, 16 for words 1 to 14.
  tlvEncodeFields(buffer, bufferSize, &size,
                  1, 4, &w[1], 2, 4, &w[2], 13, 4, &w[3], 3, 4, &w[4], 4, 4, &w[5], 5, 4, &w[6],
                  6, 4, &w[7], 7, 4, &w[8], 8, 4, &w[9], 9, 4, &w[10], 10, 4, &w[11], 11, 4, &w[12],
                  12, 4, &w[13], 16, 4, &w[14], 0xFFFF);
  return size;
}
