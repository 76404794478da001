#include "session/disconnect_reasons.h"

#include <gtest/gtest.h>

#include <vector>

namespace disconnect_reasons_test {

constexpr uint32_t version(uint32_t major, uint32_t minor) { return major << 16 | minor; }

TEST(DisconnectReasonTable, CodesZeroTo163WithoutSeventySeven) {
  const auto table = disconnectReasonTable();
  ASSERT_EQ(table.size(), 163u);
  uint32_t expected = 0;
  for (const DisconnectReasonRow& row : table) {
    if (expected == 77) ++expected;
    EXPECT_EQ(row.code, expected);
    ++expected;
  }
  EXPECT_EQ(lookupDisconnectReasonFlags(77), 0u);
  EXPECT_EQ(lookupDisconnectReasonFlags(164), 0u);
}

TEST(DisconnectReasonTable, FlagsOfChosenRows) {
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0, 0x0},   {2, 0x205}, {3, 0x5},   {6, 0x1},   {7, 0x42},  {12, 0x60}, {33, 0x2},  {34, 0x201},
      {50, 0x209}, {51, 0x20D}, {55, 0x8}, {68, 0x0},  {71, 0xC2}, {73, 0xC1}, {91, 0xA},  {97, 0x1},
      {103, 0x40}, {112, 0x209}, {121, 0x2C}, {126, 0xC}, {161, 0x41}, {163, 0x5},
  };
  for (const auto& [code, flags] : rows) EXPECT_EQ(lookupDisconnectReasonFlags(code), flags) << code;
}

// Every reason, sent to a peer of any version, ends at a code that peer
// knows: a code without a row, a row for any peer, or one the peer is new enough for.
TEST(DisconnectReasonTable, EveryMappingTerminatesAtACodeThePeerKnows) {
  std::vector<uint32_t> versions = {0};
  for (uint32_t major = 1; major <= 3; ++major) {
    for (uint32_t minor = 0; minor <= 10; ++minor) versions.push_back(version(major, minor));
  }
  for (const DisconnectReasonRow& row : disconnectReasonTable()) {
    for (uint32_t peer : versions) {
      const uint32_t mapped = mapDisconnectReasonInTable(row.code, peer);
      for (const DisconnectReasonRow& r : disconnectReasonTable()) {
        if (r.code != mapped) continue;
        EXPECT_TRUE(r.minimumPeerVersion == 0 || peer >= r.minimumPeerVersion)
            << row.code << " to peer " << std::hex << peer << " gave " << std::dec << mapped;
      }
      if (row.minimumPeerVersion == 0 || peer >= row.minimumPeerVersion) {
        EXPECT_EQ(mapped, row.code);
      }
    }
  }
}

TEST(DisconnectReasonTable, FallbacksForOlderPeers) {
  struct Case {
    uint32_t reason, peer, expected;
  };
  const Case cases[] = {
      {9, version(1, 1), 3},   {9, version(1, 2), 9},     {91, version(1, 1), 7},  {91, version(1, 2), 91},
      {110, version(1, 1), 31}, {110, version(1, 4), 72}, {163, version(3, 1), 0}, {163, version(3, 2), 163},
      {50, 0, 50},             {200, 0, 200},
  };
  for (const Case& c : cases) EXPECT_EQ(mapDisconnectReasonInTable(c.reason, c.peer), c.expected) << c.reason;
}

TEST(DisconnectReasonTable, ACycleInTheTableEndsWithTheLastCode) {
  const DisconnectReasonRow cyclic[] = {{1, 0, version(9, 0), 2}, {2, 0, version(9, 0), 1}};
  setDisconnectReasonTableForTesting(cyclic);
  const uint32_t mapped = mapDisconnectReasonInTable(1, version(1, 0));
  setDisconnectReasonTableForTesting({});
  EXPECT_TRUE(mapped == 1 || mapped == 2);
}

TEST(DisconnectReasonFlags, IgnoreFatalDisconnectSoftensHardReasonsWithoutTheAlwaysHardBit) {
  EXPECT_EQ(getDisconnectReasonFlags(6, false), kReasonFlagHard);
  EXPECT_EQ(getDisconnectReasonFlags(6, true), kReasonFlagBackoff);
  EXPECT_EQ(getDisconnectReasonFlags(2, true), 0x205u);
  EXPECT_EQ(getDisconnectReasonFlags(73, true), 0xC0u | kReasonFlagBackoff);
  EXPECT_EQ(getDisconnectReasonFlags(3, true), 0x104u);
}

TEST(DisconnectReasonTable, TextIdentifiers) {
  EXPECT_EQ(disconnectReasonTextId(0), 34000u);
  EXPECT_EQ(disconnectReasonTextId(163), 34163u);
  EXPECT_EQ(disconnectReasonTextId(164), 68000u);
}

}  // namespace disconnect_reasons_test
