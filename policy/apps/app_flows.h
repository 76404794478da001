// Application definitions and application flows: the bridge between the
// content filter, which sees which application opened each socket flow, and
// the packet path, which sees only packets.
//
// One App per application identity (signing identifier and version) and one
// AppFlow per recent flow (remote endpoint and protocol), in three bucketed
// tables of 128 buckets: applications, a process index and flows. The flow
// table asks which process owns a flow, the tunnel provider asks for an
// application's process id by its identifier, and the application inventory
// reads an application's texts. A flow not seen for more than 10 s is purged
// by the first add at least 30 s after the previous purge (monotonic clock).
//
// Process ids are kept and answered whole (32 bits); the process index hashes
// their low 16 bits. AppFlowModel is one object behind an accessor with
// start/stop; any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "base/ip/address.h"

namespace krv::policy {

// What the content filter knows of one socket flow (UTF-8 texts).
struct AppFlowRecord {
  std::string identifier;  // signing identifier; kUnknownApplicationIdentifier when unknown
  std::string version;     // short version string, may be empty
  std::string url;         // the flow's URL or remote host text
  std::string timeText;    // when the record was made
  SilSockAddress remote{};
  uint8_t protocol = 0;
  std::string name;  // bundle name
  std::string path;  // executable path
  uint32_t pid = 0;  // from the flow's audit token
};

class App {
 public:
  virtual ~App() = default;
  uint32_t pid = 0;
  std::string identifier;
  std::string name;
  std::string path;
  std::string version;
};

class AppFlow;

class AppFlowModel {
 public:
  static bool start();
  static void stop();
  // The started model, or null.
  static AppFlowModel* instance();

  void addOrUpdate(const AppFlowRecord& record);
  std::shared_ptr<App> findOrCreate(const AppFlowRecord& record);
  void remove(const SilSockAddress& remote, uint8_t protocol);
  uint32_t processIdForIdentifier(const char* identifier, const char* version);
  Status findFlowProcess(const SilSockAddress& remote, uint8_t protocol, uint64_t* pid, uint64_t* secondPid);
  // Sizes in UTF-16 units, in/out; null buffers only ask for the sizes.
  Status getProcessInfo(uint32_t pid, char16_t* identifier, uint32_t* identifierSize, char16_t* name,
                        uint32_t* nameSize, char16_t* path, uint32_t* pathSize, char16_t* version,
                        uint32_t* versionSize, uint32_t* versionHigh, uint32_t* versionLow);

  uint32_t flowCount() const;
  uint32_t appCount() const;

  ~AppFlowModel();

 private:
  AppFlowModel();
  struct Tables;
  void purge(int64_t now);
  std::unique_ptr<Tables> tables_;
};

// The content filter's entry points.
void appFlowAddOrUpdate(const AppFlowRecord& record);
void appFlowRemove(const SilSockAddress& remote, uint8_t protocol);
std::shared_ptr<App> appFindOrCreate(const AppFlowRecord& record);
// The UTF-16 texts and version words of a process's application.
Status appGetProcessInfo(uint32_t pid, char16_t* identifier, uint32_t* identifierSize, char16_t* name,
                         uint32_t* nameSize, char16_t* path, uint32_t* pathSize, char16_t* version,
                         uint32_t* versionSize, uint32_t* versionHigh, uint32_t* versionLow);
// "time, identifier, address, ( protocol = n), (url)" and
// "identifier, name, path, version (pid)".
std::string appFlowFormat(const AppFlow& flow);
std::string appFormat(const App& app);

// The two version words of a version text: words separated by white space,
// each read as its leading decimal number.
void appVersionWords(const char* version, uint32_t* high, uint32_t* low);

}  // namespace krv::policy
