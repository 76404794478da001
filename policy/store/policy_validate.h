// Validation of a policy image before it is read in place: the store checks
// every image it keeps, also images read back from a persisted copy.
//
// An image is valid when its header fits the bytes available and every
// reference in it, recursively, lies inside its total length behind the
// header: counts are checked against what remains before multiplying,
// offsets are multiples of 4, a non-empty reference never points at offset 0
// or into the header, every string ends with its only zero unit, no two items
// share bytes (a string may be named twice), andnot groups (codes 264 and
// 265) balance in every rule, address prefixes fit their family, and
// parameter kinds and address kinds are known. The work is bounded by the
// image's length. Reads the bytes with memcpy, so the image needs no
// alignment. The total length is a multiple of 4, as every item is padded.
// Owned by the policy engine.
#pragma once

#include <cstdint>

bool policyValidateBlob(const void* image, uint64_t available);
