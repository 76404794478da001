// The server's log request (message 92) as the session core keeps it and
// answers it: the handler stores any payload, and building the status reply
// (message 93) from the stored request finds its identifier, or refuses,
// without reading past the request.
#include <cstring>
#include <memory>
#include <vector>

#include "session/rpc/rpc_messages.h"

namespace {
std::vector<uint8_t> g_stored;
bool g_inProgress = false;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  LogUploadRequestHooks hooks;
  hooks.isLogUploadInProgress = [] { return g_inProgress; };
  hooks.storeLogUploadRequest = [](const uint8_t* request, uint32_t length) {
    g_stored.assign(request, request + length);
    return true;
  };
  hooks.setLogUploadInProgress = [](bool on) { g_inProgress = on; };
  setLogUploadRequestHooks(std::move(hooks));
  g_inProgress = false;
  sessionOnLogUploadRequest(nullptr, bytes.get(), static_cast<uint32_t>(size));
  // The reply's builder reads the stored copy, in a block of its exact size.
  std::unique_ptr<uint8_t[]> stored(new uint8_t[g_stored.size() ? g_stored.size() : 1]);
  if (!g_stored.empty()) std::memcpy(stored.get(), g_stored.data(), g_stored.size());
  std::vector<uint8_t> reply;
  rpcBuildLogUploadStatus(stored.get(), static_cast<uint32_t>(g_stored.size()), 0, 30, "https://logs.corp.test",
                          &reply);
  setLogUploadRequestHooks({});
  return 0;
}
