// The two lock files of the app-group container: "vpnRunning.txt", locked
// exclusively while the tunnel is connected, and "contentFilterRunning.txt",
// whose lock a running content filter holds (nothing here creates it; the
// probe only tests the lock). Process-wide; any thread.
#pragma once

#include <cstdio>

// The app-group container the lock files live in.
inline constexpr char kProviderAppGroup[] = "Q8RT2ZK5MV.group.com.korvalis.Tessaru";
inline constexpr char kVpnRunningFileName[] = "vpnRunning.txt";
inline constexpr char kContentFilterRunningFileName[] = "contentFilterRunning.txt";

// Takes (running) or releases the running lock. Taking it while held keeps
// it and logs the failure. Serialised by a mutex of its own.
void setVpnRunning(bool running);
bool vpnRunningLockHeld();
// Another process holds the content filter's lock. Without the file the
// answer is false and the next call tries to open it again.
bool isContentFilterRunning();
// "contentFilterRunning.txt" opened read-only, or null.
std::FILE* getContentFilterRunningFile();
// Releases both handles (tests).
void providerLockFilesResetForTesting();
