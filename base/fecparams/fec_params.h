// Forward-error-correction parameters of a flow as a TLV field list.
//
// The parameter record is fifteen u32 words; words 1 to 14 travel to the
// server inside an RPC message, each as a 4-byte field in host byte order
// under a fixed identifier (word 0 stays local). The datagram-policy RPC
// builder sizes the list with a first call and then writes it behind the
// message's fixed head. Owned by the runtime foundation.
#pragma once

#include <cstdint>

struct FecParamRecord {
  uint32_t words[15];
};
static_assert(sizeof(FecParamRecord) == 60);

// Size of the encoded list: 14 fields of 8 bytes.
constexpr uint64_t kFecParamsEncodedSize = 112;

// Writes the list from the buffer's start when it holds 112 bytes; a null
// buffer with size 0 only measures. Returns the size the list needs (112).
uint64_t fecParamsEncode(const FecParamRecord& record, void* buffer, uint64_t bufferSize);
