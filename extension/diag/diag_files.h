// The diagnostic file set: twelve text dumps of the extension's state,
// written either as files into the app-group container's "DiagnosticFiles"
// folder for the app (SaveDiagnosticsToZipWithReply:) or as entries of the
// extension's own support archive (the log collector). The first five are
// always written; the other seven only while the session is connected.
//
// Files are created 0600 under fixed names in the fixed folder; no outside
// input reaches a path. A row not written in this run has its earlier file
// removed. The printers read engine state through their producers' copies;
// nothing here holds a lock. Owned by the extension services.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "util/dump/dump_printf.h"

struct OsRoute;

constexpr Status kDiagStatusNotConnected = 0x80000022;

// One listed file: the row's name and a descriptor open for reading (-1 when
// the file does not exist). The receiver closes the descriptors.
struct KRVDiagnosticFile {
  std::string fileName;
  int fileHandle = -1;
};

// The answer of SaveDiagnosticsToZipWithReply:.
struct KRVLogFiles {
  std::vector<KRVDiagnosticFile> fileList;
  std::vector<int> eventLogCache;  // descriptors of the frozen event-log files
};

// The names of the twelve rows, in order.
const std::vector<std::string>& diagDiagnosticFileNames();

// What the dumps read of units they do not own; every unset member uses the
// real producer. Tests install their own.
struct DiagnosticSources {
  std::function<bool()> sessionConnected;  // the device record's state is 3 or 4
  std::function<bool()> clientStarted;     // the engine components run
  std::function<std::optional<std::string>()> directory;
  std::function<uint64_t(uint8_t* buffer, uint64_t size)> copyLoadedPolicies;
  std::function<std::optional<std::vector<uint8_t>>()> storedPolicy;  // "LastPolicyLoaded"
  std::function<std::vector<OsRoute>()> routes;
  // Calls the sink once per line (printf style, as the roaming table does).
  std::function<void(void (*sink)(void* context, const char* format, ...), void* context)> interfaces;
  std::function<void(DumpTextWriter writer, void* context)> connectionTable;
  std::function<void(DumpTextWriter writer, void* context)> settings;
  // Rows 6 to 12 in order.
  std::function<void(DumpTextWriter writer, void* context)> connectedPrinters[7];
};
void setDiagnosticSources(DiagnosticSources sources);

// Writes the twelve files and lists the written ones; failures are traced
// "Could not create diagnostic information for %s".
std::vector<KRVDiagnosticFile> diagWriteDiagnosticFiles();

// The context diagOnEventLogSnapshot takes over: the record and the reply.
struct DiagSnapshotContext {
  KRVLogFiles files;
  std::function<void(KRVLogFiles& files)> reply;
};
// The event log's snapshot callback: opens every snapshot path for reading
// into eventLogCache and replies; a failed snapshot replies with an empty
// eventLogCache (the snapshot someone else holds stays theirs). Frees the
// context; without a reply nothing is sent.
void diagOnEventLogSnapshot(Status status, const char* const* paths, uint32_t count, void* context);

// Adds the entries to the existing archive and closes it with the comment
// "Korvalis Diagnostic Archive": the close status, or 0 when it cannot be
// opened.
Status diagAddDumpsToZip(const char* archivePath);

// Removes the "DiagnosticFiles" folder with its files.
void diagRemoveDiagnosticFiles();

// The writers of the archive entries (the open zip archive as context).
Status zipOpenDumpEntry(void* archive, const char* name);
bool zipWriteText(const char* text, void* archive);
// 1023 characters at most; a longer line is cut to 1022 and "\r\n". The bytes
// written, or all bits set on failure.
uint32_t zipPrintf(void* archive, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Lines up to 2046 characters, passed on through zipPrintf.
uint32_t zipPrintfLong(void* archive, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The file writers (a stdio FILE as context).
bool fileWriteText(const char* text, void* file);
// 2046 characters at most; a longer or empty line writes nothing.
void filePrintf(void* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
