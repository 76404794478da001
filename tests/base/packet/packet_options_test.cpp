#include "base/packet/packet_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Cookie; message type 1; pad; server identifier 10.0.0.1; end.
const Bytes kDhcp = {99, 130, 83, 99, 53, 1, 1, 0, 54, 4, 10, 0, 0, 1, 255};

TEST(DhcpOptions, FindOptionAndEnd) {
  const uint8_t* option = nullptr;
  EXPECT_EQ(dhcpFindOption(kDhcp.data(), kDhcp.size(), 54, &option), kStatusSuccess);
  EXPECT_EQ(option, kDhcp.data() + 8);
  EXPECT_EQ(dhcpFindOption(kDhcp.data(), kDhcp.size(), 0, &option), kStatusSuccess);
  EXPECT_EQ(option, kDhcp.data() + 7);
  EXPECT_EQ(dhcpFindOption(kDhcp.data(), kDhcp.size(), 255, &option), kStatusNotFound);

  EXPECT_EQ(dhcpGetOptionU32(kDhcp.data(), kDhcp.size(), 53), 0u);  // its length is 1
  const uint32_t server = dhcpGetOptionU32(kDhcp.data(), kDhcp.size(), 54);
  EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(&server), reinterpret_cast<const uint8_t*>(&server) + 4),
            (Bytes{10, 0, 0, 1}));

  size_t end = 0;
  EXPECT_EQ(dhcpOptionsEnd(kDhcp.data(), kDhcp.size(), &end), kStatusSuccess);
  EXPECT_EQ(end, 14u);  // the end option's position
  const Bytes noEnd(kDhcp.begin(), kDhcp.end() - 1);
  end = 0;
  EXPECT_EQ(dhcpOptionsEnd(noEnd.data(), noEnd.size(), &end), kStatusSuccess);
  EXPECT_EQ(end, noEnd.size());
}

TEST(DhcpOptions, WalkerStopsBeforeTheEndOption) {
  size_t offset = 0;
  const uint8_t* option = nullptr;
  std::vector<size_t> seen;
  Status status;
  while ((status = dhcpOptionNext(kDhcp.data(), kDhcp.size(), &offset, &option)) == kStatusSuccess) {
    seen.push_back(static_cast<size_t>(option - kDhcp.data()));
  }
  EXPECT_EQ(status, kStatusEndOfData);
  EXPECT_EQ(seen, (std::vector<size_t>{4, 7, 8}));
  EXPECT_EQ(option, kDhcp.data() + 14);
  EXPECT_EQ(offset, 14u);
  offset = kDhcp.size() + 1;
  EXPECT_EQ(dhcpOptionNext(kDhcp.data(), kDhcp.size(), &offset, &option), kStatusInvalidArg);
  EXPECT_EQ(dhcpOptionNext(nullptr, 4, &offset, &option), kStatusInvalidArg);
}

TEST(DhcpOptions, ValidateAndTruncation) {
  EXPECT_EQ(dhcpOptionsValidate(kDhcp.data(), kDhcp.size(), true), kStatusSuccess);
  const Bytes noCookie(kDhcp.begin() + 4, kDhcp.end());
  EXPECT_EQ(dhcpOptionsValidate(noCookie.data(), noCookie.size(), false), kStatusSuccess);
  EXPECT_EQ(dhcpOptionsValidate(noCookie.data(), noCookie.size(), true), kStatusFail);
  // Every cut inside an option is malformed; cuts between options are not.
  for (size_t cut = 5; cut < kDhcp.size(); ++cut) {
    const bool between = cut == 7 || cut == 8 || cut == 14;
    EXPECT_EQ(dhcpOptionsValidate(kDhcp.data(), cut, true), between ? kStatusSuccess : kStatusFail) << cut;
    const uint8_t* option = nullptr;
    const Status found = dhcpFindOption(kDhcp.data(), cut, 54, &option);
    if (cut < 14) {
      EXPECT_NE(found, kStatusSuccess) << cut;
    }
  }
}

TEST(DhcpOptions, Builders) {
  uint8_t buf[16] = {};
  size_t offset = 0;
  EXPECT_EQ(dhcpWriteCookie(buf, 3, &offset), kStatusMoreData);
  EXPECT_EQ(dhcpWriteCookie(buf, sizeof buf, &offset), kStatusSuccess);
  EXPECT_EQ(offset, 4u);
  size_t cookieEnd = 0;
  EXPECT_EQ(dhcpCheckCookie(buf, sizeof buf, &cookieEnd), kStatusSuccess);
  EXPECT_EQ(cookieEnd, 4u);
  const uint8_t type = 1;
  EXPECT_EQ(dhcpAppendOption(buf, sizeof buf, offset, 53, &type, 1, &offset), kStatusSuccess);
  EXPECT_EQ(dhcpAppendOption(buf, sizeof buf, offset, 0, nullptr, 0, &offset), kStatusSuccess);
  const uint8_t address[4] = {10, 0, 0, 1};
  EXPECT_EQ(dhcpAppendOption(buf, sizeof buf, offset, 54, address, 4, &offset), kStatusSuccess);
  EXPECT_EQ(dhcpAppendOption(buf, sizeof buf, offset, 255, nullptr, 0, &offset), kStatusSuccess);
  EXPECT_EQ(Bytes(buf, buf + offset), kDhcp);
  EXPECT_EQ(dhcpAppendOption(buf, sizeof buf, offset, 54, address, 4, &offset), kStatusMoreData);
  EXPECT_EQ(dhcpAppendOption(buf, sizeof buf, 0, 54, address, 256, &offset), kStatusInvalidArg);
  EXPECT_EQ(dhcpAppendOption(buf, sizeof buf, 0, 54, nullptr, 4, &offset), kStatusInvalidArg);
  EXPECT_EQ(dhcpAppendOption(nullptr, 0, 0, 54, address, 4, &offset), kStatusInvalidArg);
  EXPECT_EQ(dhcpCheckCookie(buf + 1, 10, &cookieEnd), kStatusFail);
  EXPECT_EQ(dhcpCheckCookie(nullptr, 10, &cookieEnd), kStatusInvalidArg);

  uint8_t copy[4] = {};
  EXPECT_EQ(dhcpAppendOptionCopy(copy, sizeof copy, 0, kDhcp.data() + 8, &offset), kStatusMoreData);
  EXPECT_EQ(dhcpAppendOptionCopy(copy, sizeof copy, 0, kDhcp.data() + 4, &offset), kStatusSuccess);
  EXPECT_EQ(offset, 3u);
  EXPECT_EQ(dhcpAppendOptionCopy(copy, sizeof copy, 3, kDhcp.data() + 14, &offset), kStatusSuccess);
  EXPECT_EQ(copy[3], 255);
}

TEST(DhcpOptions, FindOptionsCountsAndSlots) {
  const Bytes area = {12, 1, 'a', 0, 12, 2, 'b', 'c', 12, 0, 255};
  const uint8_t* found[2] = {};
  uint32_t count = 0;
  EXPECT_EQ(dhcpFindOptions(area.data(), area.size(), 12, &count, found, 2), kStatusIncomplete);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(found[1], area.data() + 4);
  EXPECT_EQ(dhcpFindOptions(area.data(), area.size(), 13, &count, found, 2), kStatusNotFound);
  const uint8_t* first = nullptr;
  EXPECT_EQ(dhcpFindOption(area.data(), area.size(), 12, &first), kStatusSuccess);
  EXPECT_EQ(first, area.data());
}

TEST(DhcpOptions, CopyOptions) {
  const Bytes area = {99, 130, 83, 99, 53, 1, 1, 0, 12, 2, 'h', 'i', 54, 4, 10, 0, 0, 1, 255, 61, 1, 1};
  uint8_t out[32] = {};
  size_t end = 0;
  EXPECT_EQ(dhcpCopyOptions(area.data(), area.size(), 0, out, sizeof out, 2, nullptr, 0, nullptr, 0, &end),
            kStatusSuccess);
  EXPECT_EQ(Bytes(out + 2, out + end), Bytes(area.begin() + 4, area.begin() + 18));  // stops at the end option

  const uint8_t include[] = {12, 54, 0};
  const uint8_t exclude[] = {54};
  EXPECT_EQ(dhcpCopyOptions(area.data(), area.size(), 0, out, sizeof out, 0, include, 3, exclude, 1, &end),
            kStatusSuccess);
  EXPECT_EQ(Bytes(out, out + end), (Bytes{0, 12, 2, 'h', 'i'}));

  EXPECT_EQ(dhcpCopyOptions(area.data(), area.size(), 0, out, 6, 0, nullptr, 0, nullptr, 0, &end), kStatusMoreData);
  EXPECT_EQ(dhcpCopyOptions(area.data(), 10, 0, out, sizeof out, 0, nullptr, 0, nullptr, 0, &end), kStatusFail);
  EXPECT_EQ(dhcpCopyOptions(area.data(), area.size(), 0, out, sizeof out, 0, nullptr, 2, nullptr, 0, &end),
            kStatusInvalidArg);
  EXPECT_EQ(dhcpCopyOptions(area.data(), area.size(), 99, out, sizeof out, 0, nullptr, 0, nullptr, 0, &end),
            kStatusInvalidArg);
  EXPECT_EQ(dhcpCopyOptions(area.data(), area.size(), 0, out, sizeof out, 33, nullptr, 0, nullptr, 0, &end),
            kStatusInvalidArg);
}

// Client identifier (1) of 4 bytes; elapsed time (8) of 2; option request (6) empty.
const Bytes kDhcpv6Options = {0, 1, 0, 4, 1, 2, 3, 4, 0, 8, 0, 2, 0, 0, 0, 6, 0, 0};

TEST(Dhcpv6Options, WalkFindAndTruncation) {
  const uint8_t* option = nullptr;
  EXPECT_EQ(dhcpv6OptionsValidate(kDhcpv6Options.data(), kDhcpv6Options.size()), kStatusSuccess);
  EXPECT_EQ(dhcpv6FindOption(kDhcpv6Options.data(), kDhcpv6Options.size(), 8, &option), kStatusSuccess);
  EXPECT_EQ(option, kDhcpv6Options.data() + 8);
  EXPECT_EQ(dhcpv6FindOption(kDhcpv6Options.data(), kDhcpv6Options.size(), 6, &option), kStatusSuccess);
  EXPECT_EQ(dhcpv6FindOption(kDhcpv6Options.data(), kDhcpv6Options.size(), 3, &option), kStatusNotFound);
  for (size_t cut = 1; cut < kDhcpv6Options.size(); ++cut) {
    const bool between = cut == 8 || cut == 14;
    EXPECT_EQ(dhcpv6OptionsValidate(kDhcpv6Options.data(), cut), between ? kStatusSuccess : kStatusFail) << cut;
  }
}

TEST(Dhcpv6Options, BuildCopyAndTransactionId) {
  uint8_t buf[32] = {};
  size_t offset = 0;
  const uint8_t id[4] = {1, 2, 3, 4};
  EXPECT_EQ(dhcpv6AppendOption(buf, sizeof buf, offset, 1, id, 4, &offset), kStatusSuccess);
  const uint8_t elapsed[2] = {0, 0};
  EXPECT_EQ(dhcpv6AppendOption(buf, sizeof buf, offset, 8, elapsed, 2, &offset), kStatusSuccess);
  EXPECT_EQ(dhcpv6AppendOption(buf, sizeof buf, offset, 6, nullptr, 0, &offset), kStatusSuccess);
  EXPECT_EQ(Bytes(buf, buf + offset), kDhcpv6Options);
  EXPECT_EQ(dhcpv6AppendOption(buf, sizeof buf, 30, 1, id, 4, &offset), kStatusMoreData);
  EXPECT_EQ(dhcpv6AppendOption(buf, sizeof buf, 0, 1, nullptr, 4, &offset), kStatusInvalidArg);
  EXPECT_EQ(dhcpv6AppendOption(buf, sizeof buf, 0, 1, id, 65536, &offset), kStatusInvalidArg);

  uint8_t out[32] = {};
  size_t end = 0;
  const uint16_t exclude[] = {8};
  EXPECT_EQ(dhcpv6CopyOptions(kDhcpv6Options.data(), kDhcpv6Options.size(), 0, out, sizeof out, 0, nullptr, 0,
                              exclude, 1, &end),
            kStatusSuccess);
  EXPECT_EQ(Bytes(out, out + end), (Bytes{0, 1, 0, 4, 1, 2, 3, 4, 0, 6, 0, 0}));
  EXPECT_EQ(dhcpv6AppendOptionCopy(out, sizeof out, 0, kDhcpv6Options.data() + 8, &end), kStatusSuccess);
  EXPECT_EQ(end, 6u);

  uint8_t message[8] = {1, 0, 0, 0};
  EXPECT_EQ(dhcpv6SetTransactionId(message, sizeof message, 0xFFABCDEF), kStatusSuccess);
  EXPECT_EQ(Bytes(message, message + 4), (Bytes{1, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(dhcpv6GetTransactionId(message, sizeof message), 0xABCDEFu);
  message[0] = 12;
  EXPECT_EQ(dhcpv6GetTransactionId(message, sizeof message), 0u);
  message[0] = 1;
  EXPECT_EQ(dhcpv6GetTransactionId(message, 3), 0u);
  EXPECT_EQ(dhcpv6GetTransactionId(nullptr, 8), 0u);
  EXPECT_EQ(dhcpv6SetTransactionId(nullptr, 8, 1), kStatusInvalidArg);
}

// Source link-layer address (type 1, 8 bytes) and MTU (type 5, 8 bytes).
const Bytes kNdOptions = {1, 1, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 5, 1, 0, 0, 0, 0, 0x05, 0xDC};

TEST(NdOptions, WalkAndArguments) {
  EXPECT_EQ(ndOptionsValidate(kNdOptions.data(), kNdOptions.size()), kStatusSuccess);
  const uint8_t* option = nullptr;
  EXPECT_EQ(ndFindOption(kNdOptions.data(), kNdOptions.size(), 5, &option), kStatusSuccess);
  EXPECT_EQ(option, kNdOptions.data() + 8);
  EXPECT_EQ(ndFindOption(kNdOptions.data(), kNdOptions.size(), 3, &option), kStatusNotFound);

  size_t offset = 4;
  EXPECT_EQ(ndOptionNext(kNdOptions.data(), kNdOptions.size(), &offset, &option), kStatusInvalidArg);
  offset = 0;
  EXPECT_EQ(ndOptionNext(kNdOptions.data(), 12, &offset, &option), kStatusInvalidArg);
  offset = 24;
  EXPECT_EQ(ndOptionNext(kNdOptions.data(), kNdOptions.size(), &offset, &option), kStatusInvalidArg);
  offset = 16;
  EXPECT_EQ(ndOptionNext(kNdOptions.data(), kNdOptions.size(), &offset, &option), kStatusEndOfData);

  Bytes zeroLength = kNdOptions;
  zeroLength[9] = 0;
  EXPECT_EQ(ndOptionsValidate(zeroLength.data(), zeroLength.size()), kStatusFail);
  Bytes pastEnd = kNdOptions;
  pastEnd[9] = 2;
  EXPECT_EQ(ndOptionsValidate(pastEnd.data(), pastEnd.size()), kStatusFail);
  EXPECT_EQ(ndOptionsValidate(kNdOptions.data(), 8), kStatusSuccess);
}

TEST(NdOptions, Builders) {
  uint8_t buf[24] = {};
  size_t offset = 0;
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(ndAppendOption(buf, sizeof buf, 0, 9, 2, data, 4, &offset), kStatusSuccess);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{9, 1, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(ndAppendOption(buf, sizeof buf, 0, 9, 2, data, 5, &offset), kStatusInvalidArg);
  EXPECT_EQ(ndAppendOption(buf, sizeof buf, 0, 9, 6, nullptr, 0, &offset), kStatusInvalidArg);
  EXPECT_EQ(ndAppendOption(buf, sizeof buf, 20, 9, 2, data, 4, &offset), kStatusMoreData);
  std::vector<uint8_t> big(2048);
  const std::vector<uint8_t> payload(2046, 7);
  EXPECT_EQ(ndAppendOption(big.data(), big.size(), 0, 9, 0, payload.data(), 2038, &offset), kStatusSuccess);
  EXPECT_EQ(big[1], 255);
  EXPECT_EQ(ndAppendOption(big.data(), big.size(), 0, 9, 0, payload.data(), 2046, &offset), kStatusInvalidArg);

  EXPECT_EQ(ndAppendOptionCopy(buf, sizeof buf, 8, kNdOptions.data() + 8, &offset), kStatusSuccess);
  EXPECT_EQ(offset, 16u);
  EXPECT_EQ(ndAppendOptionCopy(buf, sizeof buf, 20, kNdOptions.data() + 8, &offset), kStatusMoreData);
  const uint8_t zero[8] = {1, 0};
  EXPECT_EQ(ndAppendOptionCopy(buf, sizeof buf, 0, zero, &offset), kStatusInvalidArg);
}

}  // namespace
