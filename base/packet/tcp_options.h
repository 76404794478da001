// TCP header flags and options.
//
// The options lie between the 20-byte fixed header and data offset x 4. The
// walk shared by these functions ends at an end-of-options option (kind 0);
// a no-operation (kind 1) is one byte; every other option has a length byte
// that must be at least 2 and fit in the bytes that remain, else the walk
// fails with kStatusInvalidArg. Every function is given the number of bytes
// available from the start of the TCP header and refuses (kStatusInvalidArg)
// a header whose data offset is below 5 or runs past them, so nothing is read
// outside the segment. The packet bridge clamps the maximum segment size with
// these; logs print the flags. Owned by the core utilities; stateless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

constexpr uint8_t kTcpOptionEnd = 0;
constexpr uint8_t kTcpOptionNop = 1;
constexpr uint8_t kTcpOptionMss = 2;
constexpr uint8_t kTcpOptionSack = 5;

// Five characters for ACK, PSH, RST, SYN and FIN ('A', 'P', 'R', 'S', 'F' or
// '.') and a NUL. The header must hold at least 14 bytes.
void tcpFlagsToString(const void* tcpHeader, char out[6]);

// Copies every option of `kind` whole, one after another (kind 1: every
// no-operation byte; kind 0: the end-of-options byte). *outLength is 0 first,
// then the bytes copied. kStatusNotFound for no options or none of that kind;
// kStatusTooLong when they do not fit in `size` (*outLength then holds the
// size needed and nothing is copied).
Status tcpCopyOptions(const void* tcpHeader, size_t available, uint8_t kind, void* out, size_t size,
                      size_t* outLength);

// Option bytes before the end-of-options option (each no-operation counts 1).
Status tcpOptionsLength(const void* tcpHeader, size_t available, uint32_t* length);

// The first option of `kind`: its data (after kind and length) and data
// length. Kind 1 succeeds at the first no-operation, kind 0 at the end of the
// options, both with a null data pointer. kStatusNotFound when absent.
Status tcpFindOption(const void* tcpHeader, size_t available, uint8_t kind, const uint8_t** data,
                     uint8_t* dataLength);

// Lowers a maximum-segment-size option (kind 2 with 2 data bytes) above
// `limit` to the limit and updates the TCP checksum incrementally; returns 1
// and, when asked, the option's address and old value. Otherwise 0 and the
// segment is unchanged.
int tcpClampMss(void* tcpHeader, size_t available, uint16_t limit, uint8_t** option = nullptr,
                uint16_t* oldValue = nullptr);

// Packed facts about a SYN's options:
//   bits 0-31  status: 0; kStatusInvalidArg for a malformed option or a
//              maximum-segment-size option whose length is not 4;
//              kStatusTooLong when the options end beyond byte 56
//   bits 32-39 header offset of a 4-byte maximum-segment-size option, 255 when none
//   bits 40-47 header offset where the walk ended, 255 when the option was found
// A segment without SYN gives 0xFFFF << 32.
uint64_t tcpSynMssInfo(const void* tcpHeader, size_t available);

inline Status tcpSynMssStatus(uint64_t info) { return static_cast<Status>(static_cast<uint32_t>(info)); }
inline uint8_t tcpSynMssOffset(uint64_t info) { return static_cast<uint8_t>(info >> 32); }
inline uint8_t tcpSynMssWalkEnd(uint64_t info) { return static_cast<uint8_t>(info >> 40); }
