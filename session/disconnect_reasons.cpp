#include "session/disconnect_reasons.h"

#include <atomic>

namespace {

constexpr DisconnectReasonRow kDisconnectReasonTable[] = {
    {0, 0x0, 0x00000, 0},
    {1, 0x0, 0x00000, 0},
    {2, 0x205, 0x00000, 0},
    {3, 0x5, 0x00000, 0},
    {4, 0x0, 0x00000, 0},
    {5, 0x5, 0x00000, 0},
    {6, 0x1, 0x00000, 0},
    {7, 0x42, 0x00000, 0},
    {8, 0x0, 0x00000, 0},
    {9, 0x1, 0x10002, 3},
    {10, 0x42, 0x00000, 0},
    {11, 0x205, 0x00000, 0},
    {12, 0x60, 0x00000, 0},
    {13, 0x1, 0x00000, 0},
    {14, 0x0, 0x00000, 0},
    {15, 0x5, 0x00000, 0},
    {16, 0x0, 0x00000, 0},
    {17, 0x1, 0x00000, 0},
    {18, 0x5, 0x00000, 0},
    {19, 0x1, 0x00000, 0},
    {20, 0x0, 0x00000, 0},
    {21, 0x0, 0x00000, 0},
    {22, 0x0, 0x00000, 0},
    {23, 0x3, 0x00000, 0},
    {24, 0x5, 0x00000, 0},
    {25, 0x42, 0x00000, 0},
    {26, 0x0, 0x00000, 0},
    {27, 0x42, 0x00000, 0},
    {28, 0x0, 0x00000, 0},
    {29, 0x0, 0x00000, 0},
    {30, 0x5, 0x00000, 0},
    {31, 0x5, 0x00000, 0},
    {32, 0x3, 0x00000, 0},
    {33, 0x2, 0x00000, 0},
    {34, 0x201, 0x00000, 0},
    {35, 0xC, 0x00000, 0},
    {36, 0x5, 0x00000, 0},
    {37, 0x0, 0x00000, 0},
    {38, 0x1, 0x00000, 0},
    {39, 0x0, 0x00000, 0},
    {40, 0x0, 0x00000, 0},
    {41, 0x42, 0x00000, 0},
    {42, 0x42, 0x00000, 0},
    {43, 0x0, 0x00000, 0},
    {44, 0x3, 0x00000, 0},
    {45, 0x5, 0x00000, 0},
    {46, 0x0, 0x00000, 0},
    {47, 0x1, 0x00000, 0},
    {48, 0x0, 0x00000, 0},
    {49, 0x5, 0x00000, 0},
    {50, 0x209, 0x00000, 0},
    {51, 0x20D, 0x00000, 0},
    {52, 0x5, 0x00000, 0},
    {53, 0x0, 0x00000, 0},
    {54, 0x0, 0x00000, 0},
    {55, 0x8, 0x00000, 0},
    {56, 0x0, 0x00000, 0},
    {57, 0x43, 0x00000, 0},
    {58, 0x4A, 0x00000, 0},
    {59, 0x0, 0x00000, 0},
    {60, 0x1, 0x00000, 0},
    {61, 0x1, 0x00000, 0},
    {62, 0x3, 0x00000, 0},
    {63, 0x3, 0x00000, 0},
    {64, 0x5, 0x00000, 0},
    {65, 0x5, 0x00000, 0},
    {66, 0x5, 0x00000, 0},
    {67, 0x5, 0x00000, 0},
    {68, 0x0, 0x00000, 0},
    {69, 0x0, 0x00000, 0},
    {70, 0x42, 0x10002, 7},
    {71, 0xC2, 0x10002, 7},
    {72, 0x15, 0x10002, 31},
    {73, 0xC1, 0x00000, 0},
    {74, 0x1, 0x10002, 31},
    {75, 0x1, 0x10002, 34},
    {76, 0x5, 0x10002, 3},
    {78, 0xD, 0x10002, 3},
    {79, 0x7, 0x10002, 44},
    {80, 0xF, 0x10002, 44},
    {81, 0x9, 0x10002, 3},
    {82, 0x3, 0x10002, 44},
    {83, 0xB, 0x10002, 44},
    {84, 0x0, 0x10002, 0},
    {85, 0x4, 0x10002, 3},
    {86, 0xC, 0x10002, 3},
    {87, 0x6, 0x10002, 25},
    {88, 0xE, 0x10002, 25},
    {89, 0x8, 0x10002, 0},
    {90, 0x2, 0x10002, 25},
    {91, 0xA, 0x10002, 71},
    {92, 0x42, 0x10002, 7},
    {93, 0x42, 0x10002, 7},
    {94, 0x1, 0x00000, 0},
    {95, 0x0, 0x00000, 0},
    {96, 0x1, 0x00000, 0},
    {97, 0x1, 0x00000, 0},
    {98, 0x0, 0x00000, 0},
    {99, 0x1, 0x10003, 44},
    {100, 0x1, 0x10003, 44},
    {101, 0x5, 0x10004, 15},
    {102, 0x5, 0x10004, 36},
    {103, 0x40, 0x10004, 92},
    {104, 0x4, 0x10004, 85},
    {105, 0x5, 0x10004, 15},
    {106, 0x1, 0x10004, 15},
    {107, 0x5, 0x10004, 15},
    {108, 0x205, 0x10004, 15},
    {109, 0x15, 0x10005, 44},
    {110, 0x15, 0x10005, 72},
    {111, 0x1, 0x10005, 44},
    {112, 0x209, 0x10005, 75},
    {113, 0x42, 0x10005, 6},
    {114, 0x0, 0x00000, 0},
    {115, 0x1, 0x10006, 11},
    {116, 0x1, 0x10006, 103},
    {117, 0x5, 0x10006, 76},
    {118, 0x5, 0x10007, 76},
    {119, 0x5, 0x10007, 76},
    {120, 0x5, 0x10007, 64},
    {121, 0x2C, 0x10007, 85},
    {122, 0x28, 0x10007, 84},
    {123, 0xD, 0x10007, 76},
    {124, 0xD, 0x10007, 76},
    {125, 0x28, 0x10007, 84},
    {126, 0xC, 0x10007, 35},
    {127, 0x5, 0x10007, 76},
    {128, 0x1, 0x10007, 75},
    {129, 0x28, 0x10007, 84},
    {130, 0x1, 0x10007, 75},
    {131, 0x1, 0x10007, 75},
    {132, 0x1, 0x10007, 75},
    {133, 0x1, 0x10007, 75},
    {134, 0x1, 0x10007, 75},
    {135, 0x1, 0x10007, 75},
    {136, 0x28, 0x10007, 84},
    {137, 0x9, 0x10007, 75},
    {138, 0x1, 0x10007, 76},
    {139, 0x15, 0x10007, 72},
    {140, 0x1, 0x10007, 75},
    {141, 0x1, 0x10008, 75},
    {142, 0x1, 0x10008, 75},
    {143, 0x1, 0x10008, 100},
    {144, 0x1, 0x10009, 49},
    {145, 0x5, 0x20000, 76},
    {146, 0x5, 0x20000, 76},
    {147, 0x5, 0x20000, 76},
    {148, 0x0, 0x20002, 37},
    {149, 0x1, 0x20003, 75},
    {150, 0x201, 0x20004, 75},
    {151, 0x201, 0x20004, 75},
    {152, 0x0, 0x20005, 39},
    {153, 0x1, 0x20005, 75},
    {154, 0x1, 0x20005, 75},
    {155, 0x1, 0x20005, 75},
    {156, 0x1, 0x20006, 75},
    {157, 0x5, 0x20007, 76},
    {158, 0x42, 0x20007, 44},
    {159, 0x5, 0x20007, 76},
    {160, 0x28, 0x20007, 89},
    {161, 0x41, 0x20008, 12},
    {162, 0x5, 0x30002, 113},
    {163, 0x5, 0x30002, 0},
};
static_assert(sizeof kDisconnectReasonTable / sizeof kDisconnectReasonTable[0] == 163);

std::atomic<bool> g_ignoreFatal{false};
std::span<const DisconnectReasonRow> g_testTable;

std::span<const DisconnectReasonRow> activeTable() {
  return g_testTable.empty() ? std::span<const DisconnectReasonRow>(kDisconnectReasonTable) : g_testTable;
}

}  // namespace

std::span<const DisconnectReasonRow> disconnectReasonTable() { return kDisconnectReasonTable; }

uint32_t lookupDisconnectReasonFlags(uint32_t reason) {
  for (const DisconnectReasonRow& row : activeTable()) {
    if (row.code == reason) return row.flags;
  }
  return 0;
}

uint32_t getDisconnectReasonFlags(uint32_t reason, bool ignoreFatalDisconnect) {
  uint32_t flags = lookupDisconnectReasonFlags(reason);
  if ((flags & kReasonFlagHard) && !(flags & kReasonFlagAlwaysHard) && ignoreFatalDisconnect) {
    flags = (flags & ~(kReasonFlagHard | kReasonFlagAlwaysHard)) | kReasonFlagBackoff;
  }
  return flags;
}

void setIgnoreFatalDisconnect(bool on) { g_ignoreFatal.store(on); }
bool ignoreFatalDisconnect() { return g_ignoreFatal.load(); }

uint32_t mapDisconnectReasonInTable(uint32_t reason, uint32_t peerVersion) {
  const std::span<const DisconnectReasonRow> table = activeTable();
  size_t restarts = 0;
  for (size_t i = 0; i < table.size();) {
    const DisconnectReasonRow& row = table[i];
    if (row.code == reason && row.minimumPeerVersion != 0 && peerVersion < row.minimumPeerVersion) {
      reason = row.fallback;
      if (++restarts >= table.size()) break;
      i = 0;
      continue;
    }
    ++i;
  }
  return reason;
}

uint32_t disconnectReasonTextId(uint32_t reason) { return reason > 163 ? 68000 : 34000 + reason; }

void setDisconnectReasonTableForTesting(std::span<const DisconnectReasonRow> table) { g_testTable = table; }
