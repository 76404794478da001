// The message catalogue and the renderer of event records.
//
// Records carry numbers and typed arguments, not text. They become text lines
// when they are echoed to a text sink (while "EnableLogcat" is on), when the
// log collector converts the log files for a diagnostics archive, and when
// the application converts them for its support archive. The catalogue gives
// each event identifier its message template (resource "Messages") and each
// string identifier its text (the resources "MessageStringArgs",
// "ConnectStatus", "ConnectDiagnostics", "DisconnectFlags",
// "DisconnectReasons", "AuthenticationErrorResource", "PromptStrings" and
// "EventCategories", merged in that order). The renderer builds a line from a
// prefix chosen by flags, the template and the argument texts.
//
// Records read back from files are validated before they are rendered.
// Owned by the event log; both programs use it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/status.h"

// --- the catalogue ------------------------------------------------------------------
// A text sink: receives rendered lines with their record's level.
using EvtTextSink = Status (*)(void* context, uint32_t level, const char* text);

class KRReportEvent {
 public:
  virtual ~KRReportEvent() = default;
  virtual bool isAvailable() = 0;
  virtual Status getMessageText(uint32_t eventId, char* buffer, uint32_t bufferSize) = 0;
  virtual Status getStringText(uint32_t stringId, char* buffer, uint32_t bufferSize) = 0;
  virtual void addMessageText(uint32_t eventId, const char* text) = 0;
  virtual void addStringText(uint32_t stringId, const char* text) = 0;
  virtual Status echoRecord(const void* record) = 0;
  virtual void unload() = 0;
};

// The one implementation: tables read lazily from the program's resources.
// Lookups copy the text (cut on a whole UTF-8 character when the buffer is
// short) and are safe from any thread.
class KRReportEventMac final : public KRReportEvent {
 public:
  // The process-wide catalogue, created on first use.
  static KRReportEventMac* instance();
  // Deletes the process-wide catalogue (the event log's stop); the next
  // instance() creates a fresh one.
  static void destroyInstance();

  bool isAvailable() override { return true; }
  Status getMessageText(uint32_t eventId, char* buffer, uint32_t bufferSize) override;
  Status getStringText(uint32_t stringId, char* buffer, uint32_t bufferSize) override;
  // Added only when the identifier has no text yet; a table created this way
  // is not read from the resources until unload().
  void addMessageText(uint32_t eventId, const char* text) override;
  void addStringText(uint32_t stringId, const char* text) override;
  // Renders the record (category name and time, tabs as spaces) and passes
  // the line to the sink. Only the logging thread echoes.
  Status echoRecord(const void* record) override;
  void unload() override;

  void setEcho(bool on);
  bool echo() const;
  void setSink(EvtTextSink sink, void* context);
  // Passes text to the sink with level 1; nothing without a sink.
  void sinkText(const char* text);

 private:
  using Table = std::map<std::string, std::string>;
  Status lookup(std::optional<Table>& table, bool messages, uint32_t id, char* buffer, uint32_t bufferSize);
  void add(std::optional<Table>& table, uint32_t id, const char* text);

  mutable std::mutex mu_;
  bool echo_ = false;
  EvtTextSink sink_ = nullptr;
  void* sinkContext_ = nullptr;
  std::optional<Table> messages_;
  std::optional<Table> strings_;
};

void evtSetLogcat(bool on);
void evtSetTextSink(EvtTextSink sink, void* context);
// 0x80000000 for a null buffer or a missing text.
Status evtGetMessageText(uint32_t eventId, char* buffer, uint32_t size);
Status evtGetStringText(uint32_t stringId, char* buffer, uint32_t size);
void evtAddMessageText(uint32_t eventId, const char* text);
void evtAddStringText(uint32_t stringId, const char* text);
void evtUnloadCatalogue();
// Formats (at most 1023 characters) and passes the text to the sink with level 1.
void evtSinkPrintf(KRReportEvent* catalogue, const char* format, ...) __attribute__((format(printf, 2, 3)));

// --- rendering ------------------------------------------------------------------------
// Line flags.
constexpr uint32_t kEvtLineCategory = 1;
constexpr uint32_t kEvtLineTime = 2;
constexpr uint32_t kEvtLineLevel = 4;
constexpr uint32_t kEvtLineEventId = 8;
constexpr uint32_t kEvtLineIds = 16;
constexpr uint32_t kEvtLineTabsToSpaces = 32;
constexpr uint32_t kEvtLineFile = 31;  // conversion of log files
constexpr uint32_t kEvtLineEcho = 35;  // echo to the text sink

// Reasons of a failed rendering.
constexpr int32_t kEvtRenderPrefixFailed = -1;     // "source formatting error"
constexpr int32_t kEvtRenderNoTemplate = -2;       // "format string not found"
constexpr int32_t kEvtRenderArgumentsFailed = -3;  // "argument formatting error"
constexpr int32_t kEvtRenderSubstituteFailed = -4; // "buffer formatting error"
const char* evtRenderReasonText(int32_t reason);

// String identifiers that the renderer reads.
constexpr uint32_t kEvtStringCategoryBase = 20000;
constexpr uint32_t kEvtStringEmpty = 43751;
constexpr uint32_t kEvtStringTrue = 43752;
constexpr uint32_t kEvtStringFalse = 43753;

// Results of the argument extraction.
constexpr uint32_t kEvtExtractOk = 0;
constexpr uint32_t kEvtExtractFailed = 1001;      // unknown code, or a text that does not fit
constexpr uint32_t kEvtExtractNoText = 1002;      // a catalogue text is missing
constexpr uint32_t kEvtExtractPointerSlots = 49;  // text pointers at the start of the buffer
constexpr uint32_t kEvtExtractMaxArguments = 47;

// The prefix pieces chosen by flags; its length, or -1 when the category has no name.
int32_t evtFormatLinePrefix(uint32_t category, uint32_t level, uint32_t eventId, uint16_t processId,
                            uint16_t threadId, uint64_t time, char* buffer, uint32_t size, uint32_t flags);
// The argument texts of a record: `buffer` (pointer-aligned, at least 393
// bytes) receives 49 text pointers and, from byte 392, the texts.
uint32_t evtExtractArguments(const void* record, void* buffer, uint32_t size, uint32_t* count);
// The template with %N$s replaced by texts[N-1] and %% by %; 0 (empty) when a
// percent sign is followed by anything else.
uint32_t evtSubstituteArguments(char* output, uint32_t size, const char* templateText, uint32_t count,
                                const char* const* texts);
// The line of a record (length), or a reason -1 to -4.
int32_t evtFormatRecord(const void* record, char* output, uint32_t size, uint32_t flags);
// The line saying why a record could not be rendered; negative when even it cannot be made.
int32_t evtFormatFailureLine(const void* record, int32_t reason, char* output, uint32_t size, uint32_t flags);
// Removes CR and LF (and with kEvtLineTabsToSpaces turns tabs into spaces) in place.
uint32_t evtStripLineBreaks(char* text, uint32_t length, uint32_t flags);

// Writes one rendered line; must return `length`.
using EvtLineWriter = uint32_t (*)(void* context, const char* text, uint32_t length);
constexpr uint32_t kEvtConvertFailed = 0xFFFFFFFFu;
// Converts a log file from its current position to its end: 0 at the end of
// the file; kEvtConvertFailed for a damaged file or a refused write (the
// lines of every whole record before it have been written).
uint32_t evtConvertLogFile(FILE* file, EvtLineWriter writer, void* context);

// The decimal digits of `value` as UTF-16 units when `capacity` holds them,
// followed by a 16-bit NUL (the buffer holds capacity + 1 units); the number
// of digits.
uint32_t evtFormatDecimal16(char16_t* buffer, uint32_t capacity, uint32_t value);
