#include "base/packet/tcp_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/packet/checksum.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A TCP header with the given flags and options (padded with end-of-options
// bytes to a multiple of 4).
Bytes segment(uint8_t flags, Bytes options) {
  while (options.size() % 4 != 0) options.push_back(0);
  Bytes h(20, 0);
  h[0] = 0x30;  // ports
  h[3] = 0x50;
  h[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
  h[13] = flags;
  h.insert(h.end(), options.begin(), options.end());
  return h;
}

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;

TEST(TcpFlags, ToString) {
  char text[6];
  Bytes h = segment(kSyn | kAck, {});
  tcpFlagsToString(h.data(), text);
  EXPECT_EQ(std::string(text, 6), std::string("A..S.\0", 6));
  h[13] = 0x1F;
  tcpFlagsToString(h.data(), text);
  EXPECT_STREQ(text, "APRSF");
  h[13] = 0;
  tcpFlagsToString(h.data(), text);
  EXPECT_STREQ(text, ".....");
}

// MSS 1460, NOP, window scale 7, NOP, NOP, SACK-permitted... then end.
const Bytes kSynOptions = {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 1, 1, 4, 2, 0};

TEST(TcpOptions, FindOption) {
  const Bytes h = segment(kSyn, kSynOptions);
  const uint8_t* data = nullptr;
  uint8_t length = 0;
  EXPECT_EQ(tcpFindOption(h.data(), h.size(), 3, &data, &length), kStatusSuccess);
  EXPECT_EQ(data, h.data() + 20 + 7);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(tcpFindOption(h.data(), h.size(), 4, &data, &length), kStatusSuccess);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(tcpFindOption(h.data(), h.size(), 8, &data, &length), kStatusNotFound);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(tcpFindOption(h.data(), h.size(), 1, &data, &length), kStatusSuccess);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(tcpFindOption(h.data(), h.size(), 0, &data, &length), kStatusSuccess);

  const Bytes plain = segment(kAck, {});
  EXPECT_EQ(tcpFindOption(plain.data(), plain.size(), 1, &data, &length), kStatusNotFound);
}

TEST(TcpOptions, OptionsLength) {
  uint32_t length = 99;
  const Bytes h = segment(kSyn, kSynOptions);
  EXPECT_EQ(tcpOptionsLength(h.data(), h.size(), &length), kStatusSuccess);
  EXPECT_EQ(length, 12u);
  const Bytes full = segment(kSyn, {1, 1, 1, 1});
  EXPECT_EQ(tcpOptionsLength(full.data(), full.size(), &length), kStatusSuccess);
  EXPECT_EQ(length, 4u);
}

TEST(TcpOptions, CopyOptions) {
  // Two SACK blocks options and NOPs around them.
  const Bytes h = segment(kAck, {1, 1, 5, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 5, 4, 9, 9});
  uint8_t out[32] = {};
  size_t length = 0;
  EXPECT_EQ(tcpCopyOptions(h.data(), h.size(), 5, out, sizeof out, &length), kStatusSuccess);
  EXPECT_EQ(length, 14u);
  EXPECT_EQ(Bytes(out, out + 14), (Bytes{5, 10, 1, 2, 3, 4, 5, 6, 7, 8, 5, 4, 9, 9}));

  EXPECT_EQ(tcpCopyOptions(h.data(), h.size(), 1, out, sizeof out, &length), kStatusSuccess);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{1, 1, 1, 1}));
  EXPECT_EQ(tcpCopyOptions(h.data(), h.size(), 0, out, sizeof out, &length), kStatusSuccess);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(out[0], 0);

  uint8_t small[10] = {};
  EXPECT_EQ(tcpCopyOptions(h.data(), h.size(), 5, small, sizeof small, &length), kStatusTooLong);
  EXPECT_EQ(length, 14u);

  const Bytes noSack = segment(kSyn, kSynOptions);
  length = 7;
  EXPECT_EQ(tcpCopyOptions(noSack.data(), noSack.size(), 5, out, sizeof out, &length), kStatusNotFound);
  EXPECT_EQ(length, 0u);
  const Bytes plain = segment(kAck, {});
  EXPECT_EQ(tcpCopyOptions(plain.data(), plain.size(), 0, out, sizeof out, &length), kStatusNotFound);
}

TEST(TcpOptions, MalformedAndTruncated) {
  struct Case {
    const char* name;
    Bytes header;
    size_t available;
  };
  const Bytes good = segment(kSyn, kSynOptions);
  Bytes badOffset = good;
  badOffset[12] = 0x40;  // data offset 4
  std::vector<Case> cases = {
      {"length byte 1", segment(kSyn, {8, 1, 0, 0}), 0},
      {"option past the end", segment(kSyn, {1, 1, 8, 10}), 0},
      {"option one byte longer than what remains", segment(kSyn, {1, 2, 4, 5}), 0},
      {"length byte missing", segment(kSyn, {1, 1, 1, 8}), 0},
      {"header past the data", good, good.size() - 1},
      {"data offset below 5", badOffset, 0},
      {"shorter than 20", good, 19},
  };
  for (Case& c : cases) {
    const size_t available = c.available ? c.available : c.header.size();
    // The bytes available and not one more, so that a read past them is caught.
    Bytes header(c.header.begin(), c.header.begin() + static_cast<std::ptrdiff_t>(available));
    const uint8_t* data = nullptr;
    uint8_t dataLength = 0;
    uint32_t length = 0;
    size_t copied = 0;
    uint8_t out[64];
    EXPECT_EQ(tcpFindOption(header.data(), available, 2, &data, &dataLength), kStatusInvalidArg) << c.name;
    EXPECT_EQ(tcpOptionsLength(header.data(), available, &length), kStatusInvalidArg) << c.name;
    EXPECT_EQ(tcpCopyOptions(header.data(), available, 2, out, sizeof out, &copied), kStatusInvalidArg) << c.name;
    EXPECT_EQ(tcpSynMssStatus(tcpSynMssInfo(header.data(), available)), kStatusInvalidArg) << c.name;
    const Bytes before = header;
    EXPECT_EQ(tcpClampMss(header.data(), available, 100), 0) << c.name;
    EXPECT_EQ(header, before);
  }
}

// Sets a correct checksum over a pseudo-header and the segment.
void fixChecksum(Bytes& h, const uint8_t* src, const uint8_t* dst) {
  h[16] = h[17] = 0;
  const uint16_t c = tcpChecksum(4, src, dst, h.data(), nullptr, 0);
  std::memcpy(&h[16], &c, 2);
}

TEST(TcpOptions, ClampMssUpdatesChecksumAtEvenAndOddOffsets) {
  const uint8_t src[4] = {10, 0, 0, 1};
  const uint8_t dst[4] = {10, 0, 0, 2};
  for (const Bytes& options : {Bytes{2, 4, 0x05, 0xB4}, Bytes{1, 2, 4, 0x05, 0xB4}, Bytes{1, 1, 1, 2, 4, 0x05, 0xB4}}) {
    Bytes h = segment(kSyn, options);
    fixChecksum(h, src, dst);
    uint8_t* option = nullptr;
    uint16_t old = 0;
    EXPECT_EQ(tcpClampMss(h.data(), h.size(), 1200, &option, &old), 1);
    EXPECT_EQ(old, 1460);
    EXPECT_EQ(option, h.data() + 20 + (options.size() - 4));
    EXPECT_EQ(option[2], 0x04);
    EXPECT_EQ(option[3], 0xB0);
    EXPECT_EQ(tcpChecksum(4, src, dst, h.data(), nullptr, 0), 0) << "option at " << (options.size() - 4);

    const Bytes before = h;
    EXPECT_EQ(tcpClampMss(h.data(), h.size(), 1300), 0);  // already below
    EXPECT_EQ(h, before);
  }
  Bytes noMss = segment(kSyn, {1, 1, 3, 3, 7});
  EXPECT_EQ(tcpClampMss(noMss.data(), noMss.size(), 100), 0);
  Bytes longMss = segment(kSyn, {2, 5, 0x05, 0xB4, 0});
  EXPECT_EQ(tcpClampMss(longMss.data(), longMss.size(), 100), 0);
}

TEST(TcpOptions, SynMssInfoPacking) {
  struct Case {
    const char* name;
    uint8_t flags;
    Bytes options;
    uint64_t expected;
  };
  const uint64_t invalid = static_cast<uint32_t>(kStatusInvalidArg);
  const uint64_t tooLong = static_cast<uint32_t>(kStatusTooLong);
  const Case cases[] = {
      {"not a SYN", kAck, kSynOptions, uint64_t{0xFFFF} << 32},
      {"MSS first", kSyn, kSynOptions, (uint64_t{255} << 40) | (uint64_t{20} << 32)},
      {"MSS after NOPs", kSyn, {1, 1, 2, 4, 5, 0xB4}, (uint64_t{255} << 40) | (uint64_t{22} << 32)},
      {"no MSS, end option", kSyn, {1, 1, 3, 3, 7, 0}, (uint64_t{25} << 40) | (uint64_t{255} << 32)},
      {"no options", kSyn, {}, (uint64_t{20} << 40) | (uint64_t{255} << 32)},
      {"MSS of length 3", kSyn, {2, 3, 5, 0}, invalid | (uint64_t{20} << 40) | (uint64_t{255} << 32)},
      {"malformed", kSyn, {1, 7, 1, 0}, invalid | (uint64_t{21} << 40) | (uint64_t{255} << 32)},
      {"options end past 56", kSyn, Bytes(40, 1), tooLong | (uint64_t{60} << 40) | (uint64_t{255} << 32)},
      {"options end at 56", kSyn, Bytes(36, 1), (uint64_t{56} << 40) | (uint64_t{255} << 32)},
  };
  for (const Case& c : cases) {
    const Bytes h = segment(c.flags, c.options);
    EXPECT_EQ(tcpSynMssInfo(h.data(), h.size()), c.expected) << c.name;
  }
  const Bytes h = segment(kSyn, kSynOptions);
  const uint64_t info = tcpSynMssInfo(h.data(), h.size());
  EXPECT_EQ(tcpSynMssStatus(info), kStatusSuccess);
  EXPECT_EQ(tcpSynMssOffset(info), 20);
  EXPECT_EQ(tcpSynMssWalkEnd(info), 255);
}

}  // namespace
